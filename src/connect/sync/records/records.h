#pragma once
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

// The collection with that creation time and the smallest id.
std::optional<std::int64_t> find_collection_by_created_at(core::Database& db, std::int64_t created_at);

// A number inside a record key: optional sign, decimal digits, within 64 bits.
std::optional<std::int64_t> parse_key_integer(std::string_view s);

}  // namespace orvel::connect::sync
