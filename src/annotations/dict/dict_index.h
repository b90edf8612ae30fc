#pragma once
// The in-memory index of one imported dictionary and the process-wide cache of them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::annotations::dict {

// One dictionary's headwords, searchable by their lower-cased form. Immutable once built, so
// lookups share it without locking. The headwords live in two arenas and are found by binary
// search over a sorted permutation, which keeps a few hundred thousand words compact.
class DictIndex {
public:
    struct Entry {
        std::string_view word;  // as stored (valid UTF-8)
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };

    std::string same_type_sequence;
    std::filesystem::path data_path;  // dict.dict

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // The entries whose headword lower-cases to `key`, in index order.
    std::vector<Entry> find(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Builds from index bytes; "bad idx" for a headword without its zero byte.
    static std::expected<std::shared_ptr<DictIndex>, std::string> build(std::string_view idx_bytes,
                                                                        std::uint32_t offset_bits);

private:
    // Key and headword are slices of one arena; a headword that is already lower-case is
    // its own key.
    struct Record {
        std::uint64_t key_at = 0, word_at = 0;
        std::uint64_t offset = 0;
        std::uint32_t key_len = 0, word_len = 0;
        std::uint32_t size = 0;
    };
    std::string_view key_of(std::uint32_t i) const {
        const Record& r = records_[i];
        return std::string_view(text_).substr(r.key_at, r.key_len);
    }
    std::pair<std::vector<std::uint32_t>::const_iterator, std::vector<std::uint32_t>::const_iterator> range(
        std::string_view key) const;

    std::string text_;
    std::vector<Record> records_;      // index order
    std::vector<std::uint32_t> order_;  // sorted by (key, index order)
};

// Reads dict.ifo and dict.idx of an imported dictionary's folder.
std::expected<std::shared_ptr<const DictIndex>, std::string> load_dict_index(const std::filesystem::path& folder);

// The cache of loaded indexes, keyed by dictionary id, behind its own mutex.
std::shared_ptr<const DictIndex> cached_dict_index(std::int64_t id);
void store_dict_index(std::int64_t id, std::shared_ptr<const DictIndex> index);
void forget_dict_index(std::int64_t id);

}  // namespace orvel::annotations::dict
