#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/schema.h"
#include "core/txt_cleanup.h"
#include "support/test_support.h"

using namespace orvel;
using core::Database;

namespace {

std::vector<std::string> columns_of(Database& db, const std::string& table) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    st.bind(1, table);
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// The name must match exactly and together with its type, so an index is not mistaken for a table
// of the same name.
bool exists(Database& db, std::string_view type, std::string_view name) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
    st.bind_all(type, name);
    return st.step();
}

std::int64_t count(Database& db, std::string_view sql) {
    auto st = db.prepare(sql);
    st.step();
    return st.int64(0);
}

// Gathers every object with its defining SQL, sorted by name, so two databases can be compared as
// one string. Names beginning with "sqlite_" are left out, since SQLite makes those itself.
std::string schema_text(Database& db) {
    std::string out;
    auto st = db.prepare("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    while (st.step()) out += st.text(0) + " " + st.text(1) + " " + st.text(2) + "\n";
    return out;
}

// The order is part of the expectation. The test for older files takes the first 19 names, up to
// title_chosung, as the part the two layouts share, so a column inserted before that point shifts
// its slice.
const std::vector<std::string> k_books_columns{
    "id",       "path",     "folder",      "title",        "author",      "series",  "volume",
    "format",   "kind",     "size",        "mtime",        "added_at",    "last_opened", "progress",
    "position", "finished", "favorite",    "hidden",       "title_chosung", "deleted_at", "rating",
    "description", "secret", "meta_locked", "finished_at", "partial_hash", "shelf"};

}  // namespace

TEST(Schema, NewFileHasEveryTableWithItsColumnsInOrder) {
    test::TempDir dir;
    Database db = core::open_library_db(dir / "library.db");

    const std::map<std::string, std::vector<std::string>> tables{
        {"books", k_books_columns},
        {"folders", {"path", "added_at"}},
        {"bookmarks", {"id", "book_id", "position", "label", "created_at"}},
        {"settings", {"key", "value"}},
        {"annot_highlights",
         {"id", "book_id", "kind", "chapter", "start", "end", "text", "color", "note", "created_at", "updated_at"}},
        {"annot_txt_cleanup", {"book_id"}},
        {"annot_dicts", {"id", "name", "dir", "word_count", "enabled", "created_at"}},
        {"annot_vocab",
         {"id", "word", "sentence", "definition", "book_id", "created_at", "due_at", "interval_days", "ease", "reps"}},
        {"collections", {"id", "name", "sort", "smart", "secret", "created_at"}},
        {"collection_books", {"collection_id", "book_id", "added_at"}},
        {"book_tags", {"book_id", "tag"}},
        {"reading_sessions", {"day", "book_id", "seconds", "pages", "progress", "updated_at"}},
        {"calibre_books", {"book_id"}},
        {"calibre_tags", {"book_id", "tag"}},
        {"calibre_tag_hidden", {"book_id", "tag"}},
        {"comic_analysis", {"book_id", "page", "version", "data"}},
        {"connect_meta", {"key", "value"}},
        {"connect_fingerprints", {"book_id", "size", "mtime", "fp"}},
        {"connect_sync_books", {"fp", "progress", "position", "last_opened", "finished", "favorite", "updated_at"}},
        {"connect_sync_marks", {"key", "label", "created_at", "deleted", "updated_at"}},
        {"ai_kv", {"key", "value"}},
        {"ai_usage", {"month", "model", "input", "output", "cache_read", "cache_write", "requests"}},
        {"ai_cache", {"book_id", "kind", "key", "hash", "value", "created_at"}},
        {"feed_state", {"url", "etag", "last_modified", "seen", "unread", "checked_at"}},
        {"feed_seen_hashes", {"url", "hashes"}},
        {"web_saved", {"url", "book_id", "saved_at"}},
        {"rename_journal", {"seq", "book_id", "from_path", "to_path"}},
    };
    for (const auto& [table, cols] : tables) EXPECT_EQ(columns_of(db, table), cols) << table;
    // The loop above finds tables that are missing or differ; comparing the totals finds one that
    // was added to the schema but not to this map.
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
              static_cast<std::int64_t>(tables.size()));
    EXPECT_FALSE(exists(db, "table", "connect_sync_recs"));

    for (const char* index : {"idx_books_folder", "idx_books_last_opened", "idx_books_added", "idx_books_series",
                              "idx_bookmarks_book", "idx_books_deleted", "annot_highlights_book", "annot_vocab_due",
                              "idx_cb_book", "idx_tags_tag", "idx_books_recent_desc", "idx_books_recent_asc",
                              "idx_books_progress"})
        EXPECT_TRUE(exists(db, "index", index)) << index;
    // Without triggers, whatever is deleted along with a book or a collection goes through foreign
    // keys alone.
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);

    // The first start analyses books; the pragmas hold on the connection.
    EXPECT_TRUE(exists(db, "table", "sqlite_stat1"));
    auto jm = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(jm.step());
    EXPECT_EQ(jm.text(0), "wal");
    // SQLite holds this setting per connection, not in the file, and without it the declared
    // cascades would not run.
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(count(db, "PRAGMA temp_store"), 2);   // MEMORY
}

TEST(Schema, OlderBooksTableGetsOnlyItsMissingColumnsAndKeepsItsRows) {
    test::TempDir dir;
    {
        Database old = Database::open(dir / "library.db");
        // This layout already has the columns from deleted_at to partial_hash but lacks rating and
        // shelf, so exactly those two have to be added.
        old.exec(R"(CREATE TABLE books (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, folder TEXT,
            title TEXT NOT NULL, author TEXT, series TEXT, volume REAL, format TEXT NOT NULL, kind TEXT NOT NULL,
            size INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0, added_at INTEGER NOT NULL,
            last_opened INTEGER, progress REAL NOT NULL DEFAULT 0, position TEXT,
            finished INTEGER NOT NULL DEFAULT 0, favorite INTEGER NOT NULL DEFAULT 0,
            hidden INTEGER NOT NULL DEFAULT 0, title_chosung TEXT NOT NULL DEFAULT '',
            deleted_at INTEGER, description TEXT, secret INTEGER NOT NULL DEFAULT 0,
            meta_locked INTEGER NOT NULL DEFAULT 0, finished_at INTEGER, partial_hash TEXT))");
        old.exec(R"(INSERT INTO books (id, path, title, format, kind, added_at, description, secret)
            VALUES ('0123456789abcdef', '/b/a.epub', 'Old', 'epub', 'text', 5, 'kept', 1))");
    }
    Database db = core::open_library_db(dir / "library.db");
    std::vector<std::string> want(k_books_columns.begin(), k_books_columns.begin() + 19);
    // SQLite appends added columns at the end, so rating and shelf follow partial_hash here, while
    // a new file has rating right after deleted_at. The column order thus depends on the history
    // of a file, and code that reads books has to go by name.
    for (const char* c : {"deleted_at", "description", "secret", "meta_locked", "finished_at", "partial_hash", "rating", "shelf"})
        want.push_back(c);
    EXPECT_EQ(columns_of(db, "books"), want);
    auto st = db.prepare("SELECT title, description, secret, rating, shelf IS NULL FROM books");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "Old");
    EXPECT_EQ(st.text(1), "kept");
    EXPECT_EQ(st.int64(2), 1);
    // The old row receives the default 0 in the added rating column and NULL in shelf, which the
    // query reports as 1 through IS NULL.
    EXPECT_EQ(st.int64(3), 0);
    EXPECT_EQ(st.int64(4), 1);
    EXPECT_TRUE(exists(db, "index", "idx_books_deleted"));
    EXPECT_TRUE(exists(db, "index", "idx_books_recent_desc"));
    EXPECT_TRUE(exists(db, "index", "idx_books_progress"));
}

TEST(Schema, SecondStartChangesNothing) {
    test::TempDir dir;
    std::string first;
    {
        Database db = core::open_library_db(dir / "library.db");
        db.exec("INSERT INTO settings (key, value) VALUES ('ui', '{}')");
        // The text is taken before the scope closes the database, so the second call opens the
        // file anew and runs every start step over existing tables and data.
        first = schema_text(db);
    }
    Database db = core::open_library_db(dir / "library.db");
    EXPECT_EQ(schema_text(db), first);
    EXPECT_EQ(count(db, "SELECT count(*) FROM settings"), 1);
}

TEST(Schema, FailingStatementStopsTheStartWithSqlitesMessage) {
    test::TempDir dir;
    {
        // A books table so old it lacks a column the first batch indexes.
        Database old = Database::open(dir / "library.db");
        // The missing column is folder, and the name must turn up in the error text so that the
        // cause can be read from it.
        old.exec("CREATE TABLE books (id TEXT PRIMARY KEY, path TEXT NOT NULL)");
    }
    try {
        core::open_library_db(dir / "library.db");
        FAIL() << "opened";
    } catch (const core::DbError& e) {
        EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos) << e.what();
    }
    // Opening creates the database file but not the folder around it.
    EXPECT_THROW(core::open_library_db(dir / "missing" / "library.db"), core::DbError);
}

TEST(Schema, DeletingABookCascadesOnlyToItsOwnTables) {
    test::TempDir dir;
    Database db = core::open_library_db(dir / "library.db");
    // Parents are inserted before their children because foreign keys are enforced. The membership
    // row relies on the first collection of an empty table getting id 1. Each table receives a
    // single row, so the counts below are either 0 or 1.
    db.exec(R"(
        INSERT INTO books (id, path, title, format, kind, added_at) VALUES ('b', '/b', 'B', 'txt', 'text', 0);
        INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('b', 'p', 'l', 0);
        INSERT INTO collections (name, created_at) VALUES ('c', 0);
        INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'b', 0);
        INSERT INTO book_tags (book_id, tag) VALUES ('b', 't');
        INSERT INTO calibre_books (book_id) VALUES ('b');
        INSERT INTO calibre_tags (book_id, tag) VALUES ('b', 't');
        INSERT INTO calibre_tag_hidden (book_id, tag) VALUES ('b', 't');
        INSERT INTO annot_highlights (book_id, chapter, start, "end", text, color, created_at, updated_at)
            VALUES ('b', 0, 0, 1, 'x', 'y', 0, 0);
        INSERT INTO annot_vocab (word, book_id, created_at, due_at) VALUES ('w', 'b', 0, 0);
        INSERT INTO reading_sessions (day, book_id, updated_at) VALUES ('2024-01-01', 'b', 0);
        INSERT INTO comic_analysis (book_id, page, version, data) VALUES ('b', 0, 1, '{}');
        INSERT INTO connect_fingerprints (book_id, size, mtime, fp) VALUES ('b', 0, 0, 'f');
        INSERT INTO ai_cache (book_id, kind, key, hash, value, created_at) VALUES ('b', 'k', 'k', 'h', 'v', 0);
        INSERT INTO web_saved (url, book_id, saved_at) VALUES ('u', 'b', 0);
        INSERT INTO annot_txt_cleanup (book_id) VALUES ('b');
        DELETE FROM books WHERE id = 'b';
    )");
    // These tables belong to the book through a foreign key and lose their rows with it.
    for (const char* t : {"bookmarks", "collection_books", "book_tags", "calibre_books", "calibre_tags", "calibre_tag_hidden"})
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + t), 0) << t;
    // These rows outlive the book, among them highlights, vocabulary and reading sessions. They
    // still carry the id of the deleted book, so code that joins them with books must expect no
    // match. A new table with a book_id has to be placed in one of the two lists.
    for (const char* t : {"annot_highlights", "annot_vocab", "reading_sessions", "comic_analysis", "connect_fingerprints",
                          "ai_cache", "web_saved", "annot_txt_cleanup", "collections"})
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + t), 1) << t;

    // The membership row depends on both sides: it went with the book above and goes with the
    // collection here.
    db.exec(R"(
        INSERT INTO books (id, path, title, format, kind, added_at) VALUES ('c', '/c', 'C', 'txt', 'text', 0);
        INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'c', 0);
        DELETE FROM collections;
    )");
    EXPECT_EQ(count(db, "SELECT count(*) FROM collection_books"), 0);
}

TEST(Schema, ColumnDefaults) {
    test::TempDir dir;
    Database db = core::open_library_db(dir / "library.db");
    // Each insert names only the columns without a default, so it would fail if one of the others
    // lost its default and became mandatory.
    db.exec(R"(
        INSERT INTO annot_vocab (word, created_at, due_at) VALUES ('w', 0, 0);
        INSERT INTO feed_state (url) VALUES ('u');
        INSERT INTO books (id, path, title, format, kind, added_at) VALUES ('b', '/b', 'B', 'txt', 'text', 0);
    )");
    auto v = db.prepare("SELECT ease, interval_days, reps, sentence, definition FROM annot_vocab");
    ASSERT_TRUE(v.step());
    EXPECT_EQ(v.real(0), 2.5);
    EXPECT_EQ(v.real(1), 0.0);
    EXPECT_EQ(v.int64(2), 0);
    EXPECT_EQ(v.text(3), "");
    auto f = db.prepare("SELECT seen, unread, checked_at FROM feed_state");
    ASSERT_TRUE(f.step());
    // The default is an empty JSON array and not an empty string, so a new feed's list can be
    // parsed like any other.
    EXPECT_EQ(f.text(0), "[]");
    EXPECT_EQ(f.int64(1), 0);
    auto b = db.prepare("SELECT size, progress, finished, hidden, title_chosung, rating, secret, meta_locked FROM books");
    ASSERT_TRUE(b.step());
    // The indexes left out are 1 and 4, the REAL progress and the text title_chosung, which are
    // compared in their own types below.
    for (int i : {0, 2, 3, 5, 6, 7}) EXPECT_EQ(b.int64(i), 0) << i;
    EXPECT_EQ(b.real(1), 0.0);
    EXPECT_EQ(b.text(4), "");
}

// The flags are read without a database handle, so they live in memory shared by the whole test
// program. That is why the id is unique to this test and the flag is cleared again at the end.
TEST(Schema, StartFillsTheCleanupSet) {
    test::TempDir dir;
    {
        Database db = core::open_library_db(dir / "library.db");
        db.exec("INSERT INTO annot_txt_cleanup (book_id) VALUES ('cleanup-schema-test')");
    }
    // Clearing the flag in memory leaves the table row in place. The flag can therefore only come
    // back through the open that follows.
    core::set_txt_cleanup_flag("cleanup-schema-test", false);
    EXPECT_FALSE(core::txt_cleanup_enabled("cleanup-schema-test"));
    // The connection is closed at once; the flags it loaded stay.
    core::open_library_db(dir / "library.db");
    EXPECT_TRUE(core::txt_cleanup_enabled("cleanup-schema-test"));
    core::set_txt_cleanup_flag("cleanup-schema-test", false);
    EXPECT_FALSE(core::txt_cleanup_enabled("cleanup-schema-test"));
}
