#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "connect/sync/state_store.h"
#include "connect/sync/sync_file.h"
#include "core/db.h"

// The reading state and bookmarks share of a sync run: local books and bookmarks are stamped
// against the last-synced state, the other devices' entries are merged in (the strictly newer
// one wins, the held one on a tie), and the outcome is applied and stored. Books are matched
// by content fingerprint, bookmarks by fingerprint and position. Database errors are thrown as
// core::DbError; the run's transaction then rolls everything back.
namespace orvel::connect::sync {

// A visible catalogue book as the run reads it.
struct CatalogueBook {
    std::string id;
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    BookRec state;  // title and reading state from the row; updated_at unused
};

// The catalogue's books that are not hidden, in the order the query gives them.
std::vector<CatalogueBook> load_visible_books(core::Database& db);

// A book that takes part in the run: it has a fingerprint.
struct LocalBook {
    std::string id;
    std::string fp;
    BookRec state;  // as read from the row before the run released the database
};

struct MergeState {
    std::map<std::string, BookRec> merged_books;                       // by fingerprint
    std::map<std::string, MarkRec> merged_marks;                       // by mark key
    std::unordered_map<std::string, std::string> fp_by_book;           // book id -> fingerprint
    std::unordered_map<std::string, std::vector<std::string>> books_by_fp;  // in query order
    // The last-synced state steps 1 and 2 were given, kept for step 5: only sync runs write
    // those tables, one at a time, so it is still what they hold when the run stores.
    std::optional<SyncedBooks> synced_books;
    std::optional<SyncedMarks> synced_marks;
};

// Progress as it is applied and written: within [0, 1], a NaN as 0.
double clamp_progress(double progress);

// Step 1: the local books, stamped with the time of their last change (the last-synced time
// when unchanged, run_time when changed, the last-opened time when never synchronised). Among
// copies of one content the most recently opened one stands for it, the first on a tie.
MergeState build_local_books(std::span<const LocalBook> books, SyncedBooks last_synced, std::int64_t run_time);

// Step 2: the bookmarks of the books that take part, and tombstones for synchronised
// bookmarks deleted since, while their content is still in the library.
void build_local_marks(core::Database& db, MergeState& state, SyncedMarks last_synced, std::int64_t run_time);

// The same in two halves, so that the database is held only while the rows are read.
struct BookmarkRow {
    std::string book_id;
    std::string position;
    std::string label;
    std::int64_t created_at = 0;
};
std::vector<BookmarkRow> read_bookmark_rows(core::Database& db);
void build_local_marks(std::vector<BookmarkRow> bookmarks, MergeState& state, SyncedMarks last_synced,
                       std::int64_t run_time);

// Step 3: one other device's books and marks, for contents present here only.
void merge_sync_file(MergeState& state, const SyncFile& file);

// Step 4, inside the run's transaction: brings every local copy to the merged state and adds
// or deletes bookmarks. A book row that changed since the run read it is left for the next
// run; a row that is gone gets nothing. Answers the number of statements that changed rows.
std::int64_t apply_books_and_marks(core::Database& db, std::span<const LocalBook> books, const MergeState& state);

// Step 5, inside the same transaction. Writes only what differs from the last-synced state
// the state was built from (read from the tables when it holds none).
void store_merged_state(core::Database& db, const MergeState& state);

}  // namespace orvel::connect::sync
