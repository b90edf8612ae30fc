#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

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
// How far ahead of this device's clock a change time may lie. A later time, whether another
// device's clock is wrong or a file was made to win every merge, is not taken until the clock
// comes near it, and this device's own stamps never go past it.
inline constexpr std::int64_t kMaxAheadMs = 86'400'000;  // a day
constexpr std::int64_t latest_stamp(std::int64_t now) {
    return now > std::numeric_limits<std::int64_t>::max() - kMaxAheadMs ? std::numeric_limits<std::int64_t>::max()
                                                                        : now + kMaxAheadMs;
}
// A stamp of this device: the run time in place of one past the bound.
constexpr std::int64_t bounded_stamp(std::int64_t stamp, std::int64_t now) {
    return stamp > latest_stamp(now) ? now : stamp;
}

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

// What a run takes from another device's file. The file is read entry by entry and whatever
// else it holds is dropped as soon as it has been read, so that reading holds little more than
// the file's bytes and what is kept. The file is still accepted or refused as a whole by the
// same rules.
struct PeerFileFilter {
    // The book contents of this library: books, marks, records and extras rows of other
    // contents are dropped. Null: every content is kept.
    const std::unordered_set<std::string_view>* contents = nullptr;
    // Books, marks and records stamped later than this are dropped.
    std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    // A file of a later version is refused.
    std::uint32_t newest_version = std::numeric_limits<std::uint32_t>::max();
    // The record kinds and extras tables this program applies (empty: any). Records of other
    // kinds and extras rows it cannot apply are kept only up to this many bytes in all.
    std::span<const std::string_view> kinds;
    std::span<const std::string_view> tables;
    std::size_t foreign_bytes = std::numeric_limits<std::size_t>::max();
};
// An entry (a book, mark, record or extras row) holding more than this, counted as one byte per
// value plus the bytes of its texts and member names, is dropped too: no entry of this program
// comes near it, and it keeps one hostile entry from taking many times its size.
inline constexpr std::size_t kMaxPeerEntryBytes = std::size_t{4} << 20;

std::expected<SyncFile, std::string> parse_sync_file(std::string_view bytes, const PeerFileFilter& filter);

// Reads and parses another device's file. Only a regular file of at most kMaxSyncFileBytes is
// read; a FIFO or a device under the name is refused at once, without waiting or reading.
// Any failure is an error text, and the run goes on without that file.
std::expected<SyncFile, std::string> read_sync_file(const std::filesystem::path& path);
// The same through the filter, for the entry `name` of the open folder `dir_fd`; `shown` names
// the file in error texts.
std::expected<SyncFile, std::string> read_sync_file(int dir_fd, const std::string& name,
                                                    const std::filesystem::path& shown, const PeerFileFilter& filter);

}  // namespace orvel::connect::sync
