/*
 * Creates a small calibre-style library database from nothing and fills it row by row. The
 * constructor lays out the tables on one connection that stays open for the object's life, and the
 * adding methods write through it. A book has to come first, because add_book answers the id that
 * the other methods attach names, ratings, formats and read marks to. No method opens a
 * transaction, so each statement commits by itself and another connection can see it once the call
 * returns. calibre_exec stands apart and opens a short connection of its own.
 */
#pragma once
// Writes metadata.db files in calibre's schema (the tables and columns calibre itself uses),
// for the cases no real library shows and for the benchmark's large library.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvel::test {

class CalibreDb {
public:
    // The folder is made when absent, but the tables are created without IF NOT EXISTS, so a root
    // that already holds such a database makes the constructor throw. With read_column false there
    // is no custom_column_1, and read() then throws.
    explicit CalibreDb(const std::filesystem::path& root, bool read_column = true) {
        std::filesystem::create_directories(root);
        if (sqlite3_open((root / "metadata.db").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        exec(R"sql(
CREATE TABLE books (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT 'Unknown' COLLATE NOCASE,
  sort TEXT COLLATE NOCASE, timestamp TIMESTAMP, pubdate TIMESTAMP, series_index REAL NOT NULL DEFAULT 1.0,
  author_sort TEXT COLLATE NOCASE, isbn TEXT DEFAULT '', lccn TEXT DEFAULT '', path TEXT NOT NULL DEFAULT '',
  flags INTEGER NOT NULL DEFAULT 1, uuid TEXT, has_cover BOOL DEFAULT 0, last_modified TIMESTAMP);
CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT COLLATE NOCASE,
  link TEXT NOT NULL DEFAULT '', UNIQUE(name));
CREATE TABLE books_authors_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, author INTEGER NOT NULL, UNIQUE(book, author));
CREATE TABLE series (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT COLLATE NOCASE, link TEXT NOT NULL DEFAULT '', UNIQUE(name));
CREATE TABLE books_series_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, series INTEGER NOT NULL, UNIQUE(book));
CREATE TABLE ratings (id INTEGER PRIMARY KEY, rating INTEGER CHECK(rating > -1 AND rating < 11), link TEXT NOT NULL DEFAULT '', UNIQUE(rating));
CREATE TABLE books_ratings_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, rating INTEGER NOT NULL, UNIQUE(book, rating));
CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, link TEXT NOT NULL DEFAULT '', UNIQUE(name));
CREATE TABLE books_tags_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, tag INTEGER NOT NULL, UNIQUE(book, tag));
CREATE TABLE data (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, format TEXT NOT NULL COLLATE NOCASE,
  uncompressed_size INTEGER NOT NULL, name TEXT NOT NULL, UNIQUE(book, format));
CREATE TABLE custom_columns (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, name TEXT NOT NULL,
  datatype TEXT NOT NULL, mark_for_delete BOOL DEFAULT 0 NOT NULL, editable BOOL DEFAULT 1 NOT NULL,
  display TEXT DEFAULT '{}' NOT NULL, is_multiple BOOL DEFAULT 0 NOT NULL, normalized BOOL NOT NULL, UNIQUE(label));
)sql");
        // The values of a custom column live in a table named after the column's id, so id 1 here
        // and custom_column_1 must stay in step.
        if (read_column)
            exec("INSERT INTO custom_columns (id, label, name, datatype, normalized) VALUES (1, 'read', 'Read', 'bool', 0);"
                 "CREATE TABLE custom_column_1 (id INTEGER PRIMARY KEY AUTOINCREMENT, book INTEGER, value BOOL NOT NULL "
                 "DEFAULT 0, UNIQUE(book));");
    }
    ~CalibreDb() { sqlite3_close(db_); }
    CalibreDb(const CalibreDb&) = delete;
    CalibreDb& operator=(const CalibreDb&) = delete;

    // Accepts several statements in one text. SQLite stops at the first that fails, and the ones
    // before it stay committed unless the text opened a transaction itself. The error message is
    // SQLite's allocation, so it is copied before being freed and thrown.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string text = err ? err : "exec";
            sqlite3_free(err);
            throw std::runtime_error(text);
        }
    }
    // Adds one book and answers its id; text values are bound, so any text is fine.
    long long add_book(const std::string& title, const std::string& path, double series_index = 1.0) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO books (title, path, series_index) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 3, series_index);
        sqlite3_step(st);
        sqlite3_finalize(st);
        // The id column is the rowid, and SQLite keeps the last one per connection, so it has to
        // be read before another insert runs on db_.
        return sqlite3_last_insert_rowid(db_);
    }
    // Table and column names cannot be bound, so they are pasted into the SQL while the name is
    // bound. The first statement leaves an existing name alone, and the second finds its id by
    // name. Names compare without ASCII case: after "Ann", linking "ANN" reuses the same row and
    // keeps the first spelling.
    void link(const char* table, const char* link_table, const char* column, long long book, const std::string& name) {
        run2(std::string("INSERT OR IGNORE INTO ") + table + " (name) VALUES (?1)", name);
        run2(std::string("INSERT INTO ") + link_table + " (book, " + column + ") SELECT " + std::to_string(book) +
                 ", id FROM " + table + " WHERE name = ?1",
             name);
    }
    void author(long long book, const std::string& name) { link("authors", "books_authors_link", "author", book, name); }
    void tag(long long book, const std::string& name) { link("tags", "books_tags_link", "tag", book, name); }
    void series(long long book, const std::string& name) { link("series", "books_series_link", "series", book, name); }
    // The ratings table takes 0 to 10. OR IGNORE also skips a value that breaks this CHECK, so
    // rating(book, 11) stores no rating, the SELECT finds no row, and the book stays unrated
    // without an exception.
    void rating(long long book, int value) {
        exec("INSERT OR IGNORE INTO ratings (rating) VALUES (" + std::to_string(value) + ");"
             "INSERT INTO books_ratings_link (book, rating) SELECT " + std::to_string(book) + ", id FROM ratings WHERE rating = " +
             std::to_string(value));
    }
    void format(long long book, const std::string& format, const std::string& name) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO data (book, format, uncompressed_size, name) VALUES (?1, ?2, 1, ?3)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, book);
        sqlite3_bind_text(st, 2, format.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    // The value is pasted as an SQL expression, so a caller can store a number, a quoted text or
    // another type. NULL, or a second value for the same book, breaks a constraint and throws.
    void read(long long book, const std::string& value_sql) {
        exec("INSERT INTO custom_column_1 (book, value) VALUES (" + std::to_string(book) + ", " + value_sql + ")");
    }

private:
    void run2(const std::string& sql, const std::string& v) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    sqlite3* db_ = nullptr;
};

// Runs statements on an existing library's metadata.db, as calibre would after an edit.
inline void calibre_exec(const std::filesystem::path& root, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((root / "metadata.db").c_str(), &db);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Message and result code are kept until the connection is closed, so that the throw below
    // leaves no handle open. Freeing a null message does nothing.
    std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(text);
}

}  // namespace orvel::test
