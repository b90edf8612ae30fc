#pragma once
// The index of one imported dictionary and the process-wide cache of them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mapped_file.h"

namespace orvel::annotations::dict {

// Written beside dict.idx: the start of every index record, ordered by lower-cased headword
// and then by index order, so that a lookup is a binary search over two mapped files instead
// of a pass over the whole index.
inline constexpr std::string_view k_sorted_index_name = "dict.sorted";

// One dictionary's headwords, searchable by their lower-cased form. Immutable once built, so
// lookups share it without locking.
class DictIndex {
public:
    struct Entry {
        std::string word;  // as stored, made valid UTF-8
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };

    std::string same_type_sequence;
    std::filesystem::path data_path;  // dict.dict

    std::size_t size() const { return order_.size() / 4; }
    bool empty() const { return order_.empty(); }
    // The entries whose headword lower-cases to `key`, in index order.
    std::vector<Entry> find(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Over index bytes held in memory; "bad idx" for a headword without its zero byte.
    static std::expected<std::shared_ptr<DictIndex>, std::string> from_bytes(std::string idx_bytes,
                                                                             std::uint32_t offset_bits);

private:
    friend std::expected<std::shared_ptr<const DictIndex>, std::string> load_dict_index(
        const std::filesystem::path& folder);

    struct Record {
        std::string_view word;
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };
    std::uint32_t start(std::size_t i) const;
    std::optional<Record> record_at(std::uint32_t start) const;
    std::size_t lower_bound(std::string_view key) const;

    std::uint32_t offset_bits_ = 32;
    util::MappedFile idx_map_, order_map_;
    std::string idx_owned_, order_owned_;
    std::string_view idx_, order_;  // little-endian 32-bit record starts
};

// The record starts of index bytes in lookup order (see k_sorted_index_name); "bad idx" as
// the index reader fails.
std::expected<std::vector<std::uint32_t>, std::string> sort_idx_records(std::string_view idx_bytes,
                                                                        std::uint32_t offset_bits);
// Writes the sorted index of the folder's dict.idx, whose bytes and order are given; the
// system's text when it cannot be written.
std::optional<std::string> write_sorted_index(const std::filesystem::path& folder, std::string_view idx_bytes,
                                              std::uint32_t offset_bits, const std::vector<std::uint32_t>& order);
// The size of that file for a number of records.
std::uint64_t sorted_index_bytes(std::size_t records);

// Opens dict.ifo and dict.idx of an imported dictionary's folder with its sorted index, which
// is made (and written when the folder allows) when it is missing or no longer matches.
std::expected<std::shared_ptr<const DictIndex>, std::string> load_dict_index(const std::filesystem::path& folder);

// The cache of loaded indexes, keyed by dictionary id, behind its own mutex.
std::shared_ptr<const DictIndex> cached_dict_index(std::int64_t id);
void store_dict_index(std::int64_t id, std::shared_ptr<const DictIndex> index);
void forget_dict_index(std::int64_t id);

}  // namespace orvel::annotations::dict
