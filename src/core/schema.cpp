/*
 * Brings a library database to the current table layout each time it is opened. The layout is held
 * as SQL batches that can be run again, plus a list of columns to add to older books tables.
 * apply_schema runs them in a fixed order, because some batches need tables or columns made by
 * earlier steps, and on the way passes the stored cleanup ids to set_txt_cleanup_flag.
 * open_library_db joins this to opening the connection. Errors in the layout steps reach the
 * caller; a failed refresh of the query statistics does not.
 */
#include "core/schema.h"

#include <array>
#include <string>
#include <string_view>

#include "core/txt_cleanup.h"

namespace orvel::core {

namespace {

// Catalogue: the pragmas first, then books, folders, bookmarks and settings.
constexpr std::string_view k_batch_catalogue = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
PRAGMA temp_store = MEMORY;
CREATE TABLE IF NOT EXISTS books (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    folder TEXT,
    title TEXT NOT NULL,
    author TEXT,
    series TEXT,
    volume REAL,
    format TEXT NOT NULL,
    kind TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    mtime INTEGER NOT NULL DEFAULT 0,
    added_at INTEGER NOT NULL,
    last_opened INTEGER,
    progress REAL NOT NULL DEFAULT 0,
    position TEXT,
    finished INTEGER NOT NULL DEFAULT 0,
    favorite INTEGER NOT NULL DEFAULT 0,
    hidden INTEGER NOT NULL DEFAULT 0,
    title_chosung TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_books_folder ON books(folder);
CREATE INDEX IF NOT EXISTS idx_books_last_opened ON books(last_opened);
CREATE INDEX IF NOT EXISTS idx_books_added ON books(added_at);
CREATE INDEX IF NOT EXISTS idx_books_series ON books(series);
-- The library list's orders, so that its statements walk an index instead of sorting: the
-- expressions are the ORDER BY texts of the "recent" and "progress" sorts, and "recent"
-- needs one index per direction (its first key is ascending in both).
CREATE INDEX IF NOT EXISTS idx_books_recent_desc ON books(last_opened IS NULL, last_opened DESC, added_at DESC);
CREATE INDEX IF NOT EXISTS idx_books_recent_asc ON books(last_opened IS NULL, last_opened, added_at);
CREATE INDEX IF NOT EXISTS idx_books_progress ON books(CASE WHEN finished = 0 AND progress > 0 THEN 0 WHEN finished = 1 THEN 1 ELSE 2 END, progress DESC, COALESCE(last_opened, 0) DESC);
CREATE TABLE IF NOT EXISTS folders (
    path TEXT PRIMARY KEY,
    added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bookmarks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    position TEXT NOT NULL,
    label TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bookmarks_book ON bookmarks(book_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rename_journal (
    seq INTEGER PRIMARY KEY,
    book_id TEXT NOT NULL,
    from_path TEXT NOT NULL,
    to_path TEXT NOT NULL
);
)sql";

// Tables for highlights, cleanup marks, dictionaries and vocabulary. Their book_id columns do not
// reference books, so unlike bookmarks these rows stay when a book's row is deleted. "end" is
// quoted because END is an SQL keyword. In annot_txt_cleanup the presence of a row is the whole
// flag. The highlights index lets one book's entries be read by chapter and start without sorting.
constexpr std::string_view k_batch_annotations = R"sql(
CREATE TABLE IF NOT EXISTS annot_highlights (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'text',
    chapter INTEGER NOT NULL,
    start INTEGER NOT NULL,
    "end" INTEGER NOT NULL,
    text TEXT NOT NULL,
    color TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS annot_highlights_book ON annot_highlights(book_id, chapter, start);
CREATE TABLE IF NOT EXISTS annot_txt_cleanup (
    book_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS annot_dicts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    dir TEXT NOT NULL,
    word_count INTEGER NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS annot_vocab (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    word TEXT NOT NULL,
    sentence TEXT NOT NULL DEFAULT '',
    definition TEXT NOT NULL DEFAULT '',
    book_id TEXT,
    created_at INTEGER NOT NULL,
    due_at INTEGER NOT NULL,
    interval_days REAL NOT NULL DEFAULT 0,
    ease REAL NOT NULL DEFAULT 2.5,
    reps INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS annot_vocab_due ON annot_vocab(due_at);
)sql";

// The index on deleted_at needs the migrated column, so this batch runs after the migration.
constexpr std::string_view k_batch_organisation = R"sql(
CREATE INDEX IF NOT EXISTS idx_books_deleted ON books(deleted_at);
-- The books of each series for the "new in series" mark, read from the index alone.
CREATE INDEX IF NOT EXISTS idx_books_series_new ON books(series, kind, last_opened, added_at, id)
    WHERE hidden = 0 AND deleted_at IS NULL;
-- The few books of the private shelf, counted without reading every row.
CREATE INDEX IF NOT EXISTS idx_books_secret ON books(hidden, deleted_at) WHERE secret = 1;
CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    sort INTEGER NOT NULL DEFAULT 0,
    smart TEXT,
    secret INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS collection_books (
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (collection_id, book_id)
);
CREATE INDEX IF NOT EXISTS idx_cb_book ON collection_books(book_id);
CREATE TABLE IF NOT EXISTS book_tags (
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (book_id, tag)
);
CREATE INDEX IF NOT EXISTS idx_tags_tag ON book_tags(tag);
CREATE TABLE IF NOT EXISTS reading_sessions (
    day TEXT NOT NULL,
    book_id TEXT NOT NULL,
    seconds INTEGER NOT NULL DEFAULT 0,
    pages INTEGER NOT NULL DEFAULT 0,
    progress REAL NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (day, book_id)
);
)sql";

// All three tables follow their book when its row is deleted. The paired keys allow a tag once per
// book, and because they begin with book_id they also serve lookups of one book's tags. These tags
// stay apart from those in book_tags, so either set can be replaced without touching the other.
constexpr std::string_view k_batch_calibre = R"sql(
CREATE TABLE IF NOT EXISTS calibre_books (
    book_id TEXT PRIMARY KEY REFERENCES books(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS calibre_tags (
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (book_id, tag)
);
CREATE TABLE IF NOT EXISTS calibre_tag_hidden (
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (book_id, tag)
);
)sql";

// version is outside the key, so a page holds one result at a time: storing version 2 of page 5
// has to replace the row of version 1. Nothing here references books, so deleting a book's row
// leaves its pages.
constexpr std::string_view k_batch_comics = R"sql(
CREATE TABLE IF NOT EXISTS comic_analysis (
    book_id TEXT NOT NULL,
    page INTEGER NOT NULL,
    version INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (book_id, page)
);
)sql";

// connect_fingerprints leads from a local book_id to an fp, while connect_sync_books is keyed by
// fp alone and so does not depend on a row in books. Since fp is not unique in the first table,
// two books with the same fp share one row in the second. A mark has a deleted column, so it can
// be recorded as deleted while its row remains.
constexpr std::string_view k_batch_connect = R"sql(
CREATE TABLE IF NOT EXISTS connect_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS connect_fingerprints (
    book_id TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    mtime INTEGER NOT NULL,
    fp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS connect_sync_books (
    fp TEXT PRIMARY KEY,
    progress REAL NOT NULL,
    position TEXT,
    last_opened INTEGER,
    finished INTEGER NOT NULL,
    favorite INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS connect_sync_marks (
    key TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    deleted INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// The counters in ai_usage default to 0, so a row can be started with just month and model and
// then added to. In ai_cache the hash is not part of the key: there is one value per book, kind
// and key, and a value with another hash has to replace it.
constexpr std::string_view k_batch_ai = R"sql(
CREATE TABLE IF NOT EXISTS ai_kv (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_usage (
    month TEXT NOT NULL,
    model TEXT NOT NULL,
    input INTEGER NOT NULL DEFAULT 0,
    output INTEGER NOT NULL DEFAULT 0,
    cache_read INTEGER NOT NULL DEFAULT 0,
    cache_write INTEGER NOT NULL DEFAULT 0,
    requests INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (month, model)
);
CREATE TABLE IF NOT EXISTS ai_cache (
    book_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    hash TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (book_id, kind, key)
);
)sql";

// Each table is keyed by url, so a feed or a saved page has at most one row in each. seen starts
// as '[]', an empty JSON array, so a new row can be parsed like any other. Several urls in
// web_saved may name the same book_id, and that book need not exist in books.
constexpr std::string_view k_batch_feeds = R"sql(
CREATE TABLE IF NOT EXISTS feed_state (
    url TEXT PRIMARY KEY,
    etag TEXT,
    last_modified TEXT,
    seen TEXT NOT NULL DEFAULT '[]',
    unread INTEGER NOT NULL DEFAULT 0,
    checked_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS feed_seen_hashes (
    url TEXT PRIMARY KEY,
    hashes TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS web_saved (
    url TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    saved_at INTEGER NOT NULL
);
)sql";

// One column to add to an existing books table. CREATE TABLE IF NOT EXISTS leaves a table that is
// already there unchanged, so a new column written into the catalogue batch would never reach
// older databases; it has to be listed this way.
struct AddedColumn {
    std::string_view name;
    // Must be a form that ALTER TABLE ADD COLUMN accepts: NOT NULL needs a default other than
    // NULL, which existing rows then take, and PRIMARY KEY or UNIQUE is refused.
    std::string_view declaration;
};

// Columns newer than the first books table, in the order they were introduced.
constexpr std::array<AddedColumn, 8> k_books_added_columns{{
    {"deleted_at", "INTEGER"},
    {"rating", "INTEGER NOT NULL DEFAULT 0"},
    {"description", "TEXT"},
    {"secret", "INTEGER NOT NULL DEFAULT 0"},
    {"meta_locked", "INTEGER NOT NULL DEFAULT 0"},
    {"finished_at", "INTEGER"},
    {"partial_hash", "TEXT"},
    {"shelf", "TEXT"},
}};

// Field 1 of a table_info row is the column's name; field 0 is its number. The comparison respects
// letter case although SQLite's own column names do not, so a listed name must be spelled as it
// was created.
bool books_has_column(Database& db, std::string_view name) {
    auto st = db.prepare("PRAGMA table_info(books)");
    while (st.step())
        if (st.text(1) == name) return true;
    return false;
}

// A new database takes this path too, since the catalogue batch creates books without these
// columns: all eight are added on the first start and none on the second. A table that already has
// the first three gets the other five. Checking column by column lets a run that was cut short
// carry on at the next start.
void add_missing_books_columns(Database& db) {
    for (const auto& c : k_books_added_columns) {
        // The check's statement is finalised when it returns, so no read of the table is open
        // while ALTER TABLE runs.
        if (books_has_column(db, c.name)) continue;
        // Both parts are constants of this file, never outside input.
        std::string sql = "ALTER TABLE books ADD COLUMN ";
        sql += c.name;
        sql += ' ';
        sql += c.declaration;
        db.exec(sql);
    }
}

// Needs the annotations batch to have run, which creates the table. It sets flags and clears none.
void load_txt_cleanup_set(Database& db) {
    auto st = db.prepare("SELECT book_id FROM annot_txt_cleanup");
    while (st.step()) {
        // SQLite does not enforce the declared type, and a TEXT primary key may even hold NULL,
        // which text() would turn into an empty id. Throwing here makes opening the library fail.
        if (st.column_type(0) != ColumnType::Text) throw DbError("annot_txt_cleanup holds a book id that is not text");
        set_txt_cleanup_flag(st.text(0), true);
    }
}

// A database never analysed gets a full ANALYZE of books; later starts leave it to SQLite's
// own judgement of stale statistics. Failures of either are harmless.
void refresh_statistics(Database& db) {
    // ANALYZE creates sqlite_stat1, so its presence shows that one has run. The temporary
    // statement ends with this line, before the commands below. The lookup is outside the try
    // block, so its own failure does reach the caller.
    bool analysed = db.prepare("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_stat1'").step();
    try {
        db.exec(analysed ? "PRAGMA optimize=0x10002;" : "ANALYZE books; PRAGMA optimize;");
    } catch (const DbError&) {
    }
}

}  // namespace

// Can be repeated on any start, as the batches create just what is absent. Call it with no
// transaction open: SQLite ignores foreign_keys inside one and refuses to change the synchronous
// setting there. The steps are not one transaction, so after a failure the finished ones remain
// and the next start goes on from them.
void apply_schema(Database& db) {
    db.exec(k_batch_catalogue);
    db.exec(k_batch_annotations);
    // Placed before the slower migration steps but after the batch that creates its table.
    load_txt_cleanup_set(db);
    add_missing_books_columns(db);
    // The organisation batch indexes deleted_at and secret, so the columns must have been added by
    // now. The other batches need nothing beyond the books table and may run in any order.
    for (auto batch : {k_batch_organisation, k_batch_calibre, k_batch_comics, k_batch_connect, k_batch_ai, k_batch_feeds})
        db.exec(batch);
    refresh_statistics(db);
}

// If the schema step throws, db closes the connection on the way out, so no half-prepared one is
// returned. Write-ahead logging is stored in the file, but foreign_keys, synchronous and
// temp_store belong to the connection: one opened by Database::open alone does not get these
// settings, and with SQLite's usual default its deletes would not cascade.
Database open_library_db(const std::filesystem::path& path) {
    Database db = Database::open(path);
    apply_schema(db);
    return db;
}

}  // namespace orvel::core
