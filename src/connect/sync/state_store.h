#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "connect/sync/sync_file.h"
#include "core/db.h"

// This device's own sync state in the library database: the fingerprint cache and the book
// and bookmark state as of the last successful sync. Every function runs on a connection the
// caller holds under the database mutex; database errors, a value of the wrong storage type
// included, are thrown as core::DbError and nothing is written by the loaders.
namespace orvel::connect::sync {

struct CachedFingerprint {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string fp;
    bool operator==(const CachedFingerprint&) const = default;
};

using FingerprintCache = std::unordered_map<std::string, CachedFingerprint>;  // by book id
using SyncedBooks = std::unordered_map<std::string, BookRec>;               // by fingerprint
using SyncedMarks = std::unordered_map<std::string, MarkRec>;               // by mark key

FingerprintCache load_fingerprint_cache(core::Database& db);
// Titles are not stored, so every loaded state has an empty title.
SyncedBooks load_sync_books(core::Database& db);
// The fingerprint is the key's text before its first "|" and the position all the rest; a
// key without "|" gives both empty.
SyncedMarks load_sync_marks(core::Database& db);

// Whether two book states count as unchanged: progress closer than 1e-6 (NaN never is) and the
// same position, last-opened time and flags. Titles and times of change are not compared.
bool same_book_state(const BookRec& a, const BookRec& b);

void store_fingerprint(core::Database& db, std::string_view book_id, std::int64_t size, std::int64_t mtime,
                       std::string_view fp);

// Replaces the whole last-synced state with the merged maps (inside the caller's transaction,
// so that the tables never hold a partial state).
void store_last_synced(core::Database& db, const std::map<std::string, BookRec>& books,
                       const std::map<std::string, MarkRec>& marks);
// The same, given what the tables hold now, so that they need not be read again.
void store_last_synced(core::Database& db, const std::map<std::string, BookRec>& books,
                       const std::map<std::string, MarkRec>& marks, const SyncedBooks& held_books,
                       const SyncedMarks& held_marks);

// Text columns as the sync reads them (the numbers with core's checked readers): a value of
// another storage type, or text that is not valid UTF-8, throws core::DbError naming the column.
std::string text_column(const core::Statement& st, int col);
std::optional<std::string> opt_text_column(const core::Statement& st, int col);

}  // namespace orvel::connect::sync
