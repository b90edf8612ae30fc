/*
 * Keeps the sync's state in three library database tables: the loaders read a whole table into a
 * hash map, and the store functions write the state back. All text read passes through
 * text_column, so one bad value ends a load with an exception instead of leaving a partial map.
 * Storing last-synced state is a comparison of the merged maps with the held ones, which yields
 * inserts, updates and deletes for the differences alone. That holds only while the held maps
 * equal the tables, so nothing else may write to these tables between loading and storing.
 */
#include "connect/sync/state_store.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/book.h"
#include "util/unicode.h"

namespace orvel::connect::sync {

using core::int_column;
using core::opt_int_column;
using core::real_column;

// The storage type is tested before the text is read, because SQLite converts a number to text on
// request and the mismatch would then go unnoticed. NULL is refused here too; columns that may
// hold it go through opt_text_column.
std::string text_column(const core::Statement& st, int col) {
    if (const auto t = st.column_type(col); t != core::ColumnType::Text) core::wrong_column_type(col, t);
    std::string s = st.text(col);
    if (!util::is_valid_utf8(s)) throw core::DbError(fmt::format("Invalid UTF-8 text at index: {}", col));
    return s;
}

// NULL becomes nullopt while an empty text stays a present, empty string, so the two remain
// distinct when compared or stored.
std::optional<std::string> opt_text_column(const core::Statement& st, int col) {
    if (st.column_type(col) == core::ColumnType::Null) return std::nullopt;
    return text_column(st, col);
}

FingerprintCache load_fingerprint_cache(core::Database& db) {
    FingerprintCache out;
    auto st = db.prepare("SELECT book_id, size, mtime, fp FROM connect_fingerprints");
    while (st.step())
        out.insert_or_assign(text_column(st, 0),
                             CachedFingerprint{int_column(st, 1), int_column(st, 2), text_column(st, 3)});
    return out;
}

SyncedBooks load_sync_books(core::Database& db) {
    SyncedBooks out;
    auto st = db.prepare("SELECT fp, progress, position, last_opened, finished, favorite, updated_at FROM connect_sync_books");
    while (st.step()) {
        BookRec b;
        b.progress = real_column(st, 1);
        b.position = opt_text_column(st, 2);
        b.last_opened = opt_int_column(st, 3);
        b.finished = int_column(st, 4) != 0;
        b.favorite = int_column(st, 5) != 0;
        b.updated_at = int_column(st, 6);
        out.insert_or_assign(text_column(st, 0), std::move(b));
    }
    return out;
}

SyncedMarks load_sync_marks(core::Database& db) {
    SyncedMarks out;
    auto st = db.prepare("SELECT key, label, created_at, deleted, updated_at FROM connect_sync_marks");
    while (st.step()) {
        // For example, the key "ab|p|3" gives the fingerprint "ab" and the position "p|3".
        std::string key = text_column(st, 0);
        MarkRec m;
        // A fingerprint never holds "|", so the first one always ends it.
        if (const auto bar = key.find('|'); bar != std::string::npos) {
            m.fp = key.substr(0, bar);
            m.position = key.substr(bar + 1);
        }
        m.label = text_column(st, 1);
        m.created_at = int_column(st, 2);
        m.deleted = int_column(st, 3) != 0;
        m.updated_at = int_column(st, 4);
        // The key is moved only now, after substr has copied both parts out of it.
        out.insert_or_assign(std::move(key), std::move(m));
    }
    return out;
}

// With equal other fields, progress 0.5 and 0.5000005 count as unchanged, 0.5 and 0.500002 as
// changed. Two equal infinities also count as a change, since their difference is NaN.
// store_last_synced compares exactly instead, so a state that is unchanged here can still be
// written there.
bool same_book_state(const BookRec& a, const BookRec& b) {
    // Written this way round so that a NaN on either side compares as a change.
    if (!(std::fabs(a.progress - b.progress) < 1e-6)) return false;
    return a.position == b.position && a.last_opened == b.last_opened && a.finished == b.finished &&
           a.favorite == b.favorite;
}

void store_fingerprint(core::Database& db, std::string_view book_id, std::int64_t size, std::int64_t mtime,
                       std::string_view fp) {
    auto st = db.prepare_cached("INSERT OR REPLACE INTO connect_fingerprints (book_id, size, mtime, fp) VALUES (?1, ?2, ?3, ?4)");
    st->bind_all(book_id, size, mtime, fp).run();
}

// Both loads are arguments, so they finish before the first write of the other overload begins.
void store_last_synced(core::Database& db, const std::map<std::string, BookRec>& books,
                       const std::map<std::string, MarkRec>& marks) {
    // Read inside the caller's transaction, so it is what the tables hold now.
    store_last_synced(db, books, marks, load_sync_books(db), load_sync_marks(db));
}

void store_last_synced(core::Database& db, const std::map<std::string, BookRec>& books,
                       const std::map<std::string, MarkRec>& marks, const SyncedBooks& held_books,
                       const SyncedMarks& held_marks) {
    // Only the rows that differ are written: a routine run changes next to nothing, and
    // rewriting every row each time would churn the journal for the same end state. A held
    // row is updated in place; rows are removed only when some held key was not met.
    {
        auto insert = db.prepare(
            "INSERT INTO connect_sync_books (fp, progress, position, last_opened, finished, favorite, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        auto update = db.prepare(
            "UPDATE connect_sync_books SET progress = ?2, position = ?3, last_opened = ?4, finished = ?5, "
            "favorite = ?6, updated_at = ?7 WHERE fp = ?1");
        // Counts the held keys that also occur in the merged map; the loop visits each merged key
        // once, so no held key is counted twice.
        std::size_t met = 0;
        for (const auto& [fp, b] : books) {
            auto* put = &insert;
            if (const auto it = held_books.find(fp); it != held_books.end()) {
                ++met;
                const BookRec& h = it->second;
                // Exact comparison, with updated_at included, so that the next load gives back
                // just what was merged. The title is left out because the table has no column for
                // it.
                if (h.progress == b.progress && h.position == b.position && h.last_opened == b.last_opened &&
                    h.finished == b.finished && h.favorite == b.favorite && h.updated_at == b.updated_at)
                    continue;
                put = &update;
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, and
            // both statements serve many rows.
            put->reset();
            put->bind_all(fp, b.progress, b.position, b.last_opened, b.finished, b.favorite, b.updated_at).run();
            // An UPDATE that matches no row is no error to SQLite, so the count is what reveals a
            // held map that is out of step with the table.
            if (db.changes() != 1) throw core::DbError("connect_sync_books does not hold the state it was read with");
        }
        // With held keys A, B, C and merged keys A, B, D, met is 2 of 3, so the scan runs and
        // deletes C. When every held key was met, there is nothing to remove and the scan is
        // skipped.
        if (met < held_books.size()) {
            auto remove = db.prepare("DELETE FROM connect_sync_books WHERE fp = ?1");
            for (const auto& [fp, b] : held_books)
                if (!books.contains(fp)) {
                    remove.reset();
                    remove.bind(1, fp).run();
                }
        }
    }
    // Marks take the same steps as books. Fingerprint and position are neither compared nor stored
    // on their own: the key carries both, so it must be the one mark_key builds for
    // load_sync_marks to restore them.
    auto insert = db.prepare(
        "INSERT INTO connect_sync_marks (key, label, created_at, deleted, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    auto update = db.prepare(
        "UPDATE connect_sync_marks SET label = ?2, created_at = ?3, deleted = ?4, updated_at = ?5 WHERE key = ?1");
    std::size_t met = 0;
    for (const auto& [key, m] : marks) {
        auto* put = &insert;
        if (const auto it = held_marks.find(key); it != held_marks.end()) {
            ++met;
            const MarkRec& h = it->second;
            if (h.label == m.label && h.created_at == m.created_at && h.deleted == m.deleted && h.updated_at == m.updated_at)
                continue;
            put = &update;
        }
        put->reset();
        put->bind_all(key, m.label, m.created_at, m.deleted, m.updated_at).run();
        if (db.changes() != 1) throw core::DbError("connect_sync_marks does not hold the state it was read with");
    }
    if (met < held_marks.size()) {
        auto remove = db.prepare("DELETE FROM connect_sync_marks WHERE key = ?1");
        for (const auto& [key, m] : held_marks)
            if (!marks.contains(key)) {
                remove.reset();
                remove.bind(1, key).run();
            }
    }
}

}  // namespace orvel::connect::sync
