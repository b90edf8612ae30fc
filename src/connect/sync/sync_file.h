#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// One device's file in the shared sync folder: what it holds in memory, how it is written and
// how a file from another device is read. Maps are std::map and nlohmann::json (not
// ordered_json) so that every map, nested JSON objects included, is kept in byte order of its
// keys and equal content always gives identical bytes.
namespace orvel::connect::sync {

// The sub-folder of the chosen sync folder, and the endings of a device's final and
// temporary file names.
inline constexpr std::string_view kSyncFolderName = "orvel-sync";
inline constexpr std::string_view kSyncFileSuffix = ".json";
inline constexpr std::string_view kSyncTempSuffix = ".json.tmp";
// The largest other device's file that is read: several times the file of a library of
// 100,000 books with their bookmarks, and small enough to hold in memory while it is merged.
inline constexpr std::uint64_t kMaxSyncFileBytes = std::uint64_t{256} << 20;
// The format version this program writes.
inline constexpr std::uint32_t kSyncFileVersion = 2;

struct BookRec {
    std::string title;
    double progress = 0.0;
    std::optional<std::string> position;
    std::optional<std::int64_t> last_opened;
    bool finished = false;
    bool favorite = false;
    std::int64_t updated_at = 0;

    bool operator==(const BookRec&) const = default;
};

struct MarkRec {
    std::string fp;
    std::string position;
    std::string label;
    std::int64_t created_at = 0;
    bool deleted = false;
    std::int64_t updated_at = 0;

    bool operator==(const MarkRec&) const = default;
};

struct Rec {
    std::string kind;
    std::optional<std::string> fp;
    nlohmann::json data;  // null by default
    bool deleted = false;
    std::int64_t updated_at = 0;

    bool operator==(const Rec&) const = default;
};

struct SyncFile {
    std::uint32_t version = kSyncFileVersion;
    std::string device;
    std::string device_name;
    std::int64_t written_at = 0;
    std::map<std::string, BookRec> books;                  // by content fingerprint
    std::map<std::string, MarkRec> marks;                  // by mark key (see mark_key)
    std::map<std::string, std::map<std::string, nlohmann::json>> extras;  // table -> row key -> row
    std::map<std::string, Rec> records;                    // by record key

    bool operator==(const SyncFile&) const = default;
};

// The key of a bookmark entry: fingerprint, "|", position.
std::string mark_key(std::string_view fp, std::string_view position);

// The file's final name for a device id.
std::string sync_file_name(std::string_view device_id);
// Whether a folder entry is another device's sync file (a ".json.tmp" left by an interrupted
// write never is).
bool is_peer_sync_file(std::string_view entry_name, std::string_view own_device_id);

// The complete file content: compact UTF-8 JSON, fixed member order, map keys ascending by
// bytes. Never fails for any value: text that is not valid UTF-8 is written with U+FFFD.
std::expected<std::string, std::string> write_sync_file(const SyncFile& file);

// Reads one whole file; any broken rule refuses the whole file with an error text, and so
// does content past kMaxSyncFileBytes.
std::expected<SyncFile, std::string> parse_sync_file(std::string_view bytes);

// Reads and parses another device's file. Only a regular file of at most kMaxSyncFileBytes is
// read; a FIFO or a device under the name is refused at once, without waiting or reading.
// Any failure is an error text, and the run goes on without that file.
std::expected<SyncFile, std::string> read_sync_file(const std::filesystem::path& path);

}  // namespace orvel::connect::sync
