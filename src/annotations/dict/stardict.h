#pragma once
// Reading StarDict files: the information file, the index, definition records, and the gzip
// and dictzip forms the companion files may come in.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::annotations::dict {

// Bounds on what a dictionary may make the program read or write; past them the import fails.
inline constexpr std::uint64_t k_max_ifo_bytes = 1ull << 20;           // real ones are a few hundred bytes
inline constexpr std::uint64_t k_max_idx_bytes = 512ull << 20;         // decompressed
inline constexpr std::uint64_t k_max_dict_bytes = 8ull << 30;          // decompressed
inline constexpr std::uint32_t k_max_record_bytes = 16u << 20;         // one definition record
inline constexpr std::size_t k_max_gzip_header_text = 64u << 10;       // a member's name or comment

// A big-endian unsigned number of `width` bytes at `at`, as the index stores them.
std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t width);

using IfoMap = std::map<std::string, std::string, std::less<>>;

// key=value lines; lines without "=" are skipped; keys and values trimmed; later keys win.
IfoMap parse_ifo(std::string_view text);

// An unsigned 32-bit decimal ("+" allowed in front); 32 for anything else. Only 64 means
// 8-byte offsets in the index.
std::uint32_t parse_offset_bits(const IfoMap& ifo);

struct IdxEntry {
    std::string word;  // valid UTF-8
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// One index record as it lies in the index bytes: the headword's raw bytes.
struct IdxRecord {
    std::string_view word;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// Walks the index records in file order; a record cut off at the end is dropped. Fails with
// "bad idx" when a headword has no terminating zero byte. Answers the number of records.
std::expected<std::size_t, std::string> for_each_idx_record(std::string_view bytes, std::uint32_t offset_bits,
                                                            const std::function<void(const IdxRecord&)>& fn);
std::expected<std::vector<IdxEntry>, std::string> parse_idx(std::string_view bytes, std::uint32_t offset_bits);

// The companion file beside the information file: stem (name without its last extension)
// plus the first ending that exists.
std::optional<std::filesystem::path> find_dict_file(const std::filesystem::path& ifo_path,
                                                    std::initializer_list<std::string_view> endings);
// The information file's stem as find_dict_file takes it; nothing without a file name.
std::optional<std::filesystem::path> dict_file_stem(const std::filesystem::path& ifo_path);

// Sends the file's content to sink, decompressed when it begins with the gzip magic (every
// member in turn, each checked against its CRC-32 and length; a dictzip file is read as the
// gzip file it is). Output is counted as it is inflated: past `limit` bytes the decoding
// stops and fails with `too_large`. Fails with "read {path}" when the file cannot be read, with the
// decoder's message for damaged data, or with the sink's own text.
using ByteSink = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> decode_maybe_gzip(const std::filesystem::path& path, std::uint64_t limit,
                                             std::string_view too_large, const ByteSink& sink);
// The whole decoded content in memory.
std::expected<std::string, std::string> read_maybe_gzip(const std::filesystem::path& path, std::uint64_t limit,
                                                        std::string_view too_large);

// One field of a definition record (see split_record).
struct DictPart {
    std::string kind;  // "text", "html" or "phonetic"
    std::string body;  // trimmed, never empty
};

// The kind a field type letter gives; nothing for a type that yields no part.
std::optional<std::string_view> part_kind(char type);
// The field at the cursor, which moves past it.
std::string_view read_dict_field(std::string_view record, std::size_t& cursor, char type, bool last);
// Appends the field as a part when its type and text allow.
void push_dict_part(std::vector<DictPart>& parts, char type, std::string_view bytes);
// A definition record split into its usable fields, in record order.
std::vector<DictPart> split_record(std::string_view record, std::string_view same_type_sequence);

}  // namespace orvel::annotations::dict
