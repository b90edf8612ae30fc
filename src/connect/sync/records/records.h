#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "connect/sync/sync_file.h"
#include "core/db.h"

// The generic records of the folder sync: highlights, vocabulary entries, collections, their
// memberships, book tags and ratings. Each travels as one Rec under a record key made of its
// kind and the natural identity of its row (never a local row id or book id). Database errors
// are thrown as core::DbError; the run's transaction then rolls everything back.
namespace orvel::connect::sync {

// The kinds this program makes and applies, in the order they are applied (a membership needs
// its collection).
inline constexpr std::array<std::string_view, 6> kRecordKinds = {"col", "hl", "voc", "tag", "rt", "cb"};
constexpr bool is_record_kind(std::string_view kind) {
    for (const auto k : kRecordKinds)
        if (k == kind) return true;
    return false;
}

// A local record before change tracking.
struct LocalRec {
    std::string kind;
    std::optional<std::int64_t> own_change_time;  // highlights only
    std::optional<std::string> fp;
    nlohmann::json data;
};

using RecordHashes = std::unordered_map<std::string, std::string>;  // record key -> record hash
using RecordMap = std::map<std::string, Rec>;                      // by record key, byte order
using FpByBook = std::unordered_map<std::string, std::string>;       // book id -> fingerprint
using BooksByFp = std::unordered_map<std::string, std::vector<std::string>>;

// The value's text in the sync file's compact encoding: members in byte order of their names,
// the standard escapes, reals in the shortest form that reads back (a whole one with ".0").
std::string compact_json_text(const nlohmann::json& value);

// The first 16 hexadecimal digits of the BLAKE3 hash of the value's compact sync-file text.
std::string record_hash(const nlohmann::json& data);

bool table_exists(core::Database& db, std::string_view table);
bool rating_column_exists(core::Database& db);

// Creates connect_sync_recs when it is missing.
void ensure_sync_recs_table(core::Database& db);

std::map<std::string, LocalRec> collect_sync_records(core::Database& db, const FpByBook& fp_by_book);

// One row of connect_sync_recs.
struct StoredRec {
    std::string kind;
    std::string h;
    std::optional<std::string> fp;
    std::int64_t updated_at = 0;
    bool deleted = false;
    bool operator==(const StoredRec&) const = default;
};
using StoredRecs = std::unordered_map<std::string, StoredRec>;  // by record key

struct LoadedRecords {
    RecordHashes local_hashes;  // live records only
    RecordMap local_records;    // live records and tombstones of this run
    StoredRecs stored;          // what connect_sync_recs held when they were loaded
};

// This device's records stamped against what connect_sync_recs holds from the last run.
LoadedRecords load_sync_records(core::Database& db, const FpByBook& fp_by_book, std::int64_t now);

// The same in two halves, so that the database is held only while its rows are read: the
// rows of the record tables and of connect_sync_recs as they are (checked as they are read,
// which is where a stored value of the wrong type fails), then the records made and stamped.
struct RecordRows {
    struct Highlight {
        std::string book_id, kind;
        std::int64_t chapter = 0, start = 0, end = 0;
        std::string text, color, note;
        std::int64_t created_at = 0, updated_at = 0;
    };
    struct Vocab {
        std::string word, sentence, definition;
        std::optional<std::string> book_id;
        std::int64_t created_at = 0, due_at = 0;
        double interval = 0, ease = 0;
        std::int64_t reps = 0;
    };
    struct Collection {
        std::int64_t id = 0;
        std::string name;
        std::int64_t sort = 0;
        std::optional<std::string> smart;
        std::int64_t secret = 0, created_at = 0;
    };
    struct Membership {
        std::int64_t collection_id = 0;
        std::string book_id;
        std::int64_t added_at = 0;
    };
    struct Tag {
        std::string book_id, tag;
    };
    struct Rating {
        std::string book_id;
        std::int64_t rating = 0;
    };
    std::vector<Highlight> highlights;
    std::vector<Vocab> vocab;
    std::vector<Collection> collections;
    std::vector<Membership> memberships;
    std::vector<Tag> tags;
    std::vector<Rating> ratings;
    std::vector<std::pair<std::string, StoredRec>> stored;  // connect_sync_recs by record key
};
// Creates connect_sync_recs when it is missing.
RecordRows read_sync_record_rows(core::Database& db);
LoadedRecords stamp_sync_records(RecordRows rows, const FpByBook& fp_by_book, std::int64_t now);

// Brings the merged records into the library (inside the caller's transaction) and stores them
// all as the last-synchronised state. Answers the number of changes made.
std::uint64_t apply_sync_records(core::Database& db, const RecordMap& merged_records,
                                 const RecordHashes& local_hashes, const BooksByFp& books_by_fp);

// What a run knows that spares the apply work on a large library: the stored rows as loaded
// (only the rows that differ are then written) and the keys whose record came from another
// device (every other live record is this device's own, its hash in local_hashes).
struct ApplyHints {
    const StoredRecs* stored = nullptr;
    const std::unordered_set<std::string>* from_peers = nullptr;
};
std::uint64_t apply_sync_records(core::Database& db, const RecordMap& merged_records,
                                 const RecordHashes& local_hashes, const BooksByFp& books_by_fp,
                                 const ApplyHints& hints);

// The same in two halves: what the apply is to do, worked out from the records alone (it needs
// no database, so a run makes it while others may use the database), then doing it. The plan
// points into the merged records and the hints' stored rows, which must outlive it.
struct RecordPlan {
    std::vector<const RecordMap::value_type*> changes;  // in the order they are applied
    std::vector<std::int64_t> collection_deletes;       // creation times, after the changes
    bool rewrite = true;                                // connect_sync_recs emptied first
    std::vector<const std::string*> stale_keys;         // its rows to remove
    std::vector<std::pair<const RecordMap::value_type*, std::string>> rows;  // to write, with their hashes
};
RecordPlan plan_sync_records(const RecordMap& merged_records, const RecordHashes& local_hashes,
                             const ApplyHints& hints);
std::uint64_t apply_record_plan(core::Database& db, const RecordPlan& plan, const BooksByFp& books_by_fp);

// The collection with that creation time and the smallest id.
std::optional<std::int64_t> find_collection_by_created_at(core::Database& db, std::int64_t created_at);

// A number inside a record key: optional sign, decimal digits, within 64 bits.
std::optional<std::int64_t> parse_key_integer(std::string_view s);

}  // namespace orvel::connect::sync
