#pragma once
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/failure.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::core {

// A database error; the text is SQLite's message.
class DbError : public Failure {
public:
    using Failure::Failure;
};

class Database;

// SQLite's storage class of one column of the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// One prepared statement. Values are always bound, never spliced into the SQL text.
class Statement {
public:
    Statement() = default;
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int idx, std::int64_t v);
    Statement& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Statement& bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Statement& bind(int idx, double v);
    Statement& bind(int idx, std::string_view v);
    Statement& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    Statement& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Statement& bind(int idx, std::nullptr_t);
    template <class T>
    Statement& bind(int idx, const std::optional<T>& v) {
        if (v) return bind(idx, *v);
        return bind(idx, nullptr);
    }
    Statement& bind_blob(int idx, const void* data, std::size_t size);

    // Binds every value in order, from parameter 1.
    template <class... T>
    Statement& bind_all(const T&... v) {
        int i = 0;
        (bind(++i, v), ...);
        return *this;
    }

    // True while a row is available.
    bool step();
    // Runs to completion (for statements without rows).
    void run();
    void reset();

    int column_count() const;
    ColumnType column_type(int col) const;
    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
    std::optional<double> opt_real(int col) const;
    std::vector<unsigned char> blob(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    void check(int rc) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A statement borrowed from the connection's cache; it goes back, reset and with its
// bindings cleared, when this handle ends. The connection must outlive the handle.
class CachedStatement {
public:
    CachedStatement(Database& db, std::string sql, Statement st) : db_(&db), sql_(std::move(sql)), st_(std::move(st)) {}
    ~CachedStatement();
    CachedStatement(CachedStatement&& o) noexcept;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    CachedStatement& operator=(CachedStatement&&) = delete;

    Statement& operator*() { return st_; }
    Statement* operator->() { return &st_; }

private:
    Database* db_;
    std::string sql_;
    Statement st_;
};

// The one connection to the library database.
class Database {
public:
    // Opens (creating when missing) the file read-write, or ":memory:", with extended result
    // codes and a busy time-out of 5 s.
    static Database open(const std::filesystem::path& path);
    static constexpr std::size_t k_statement_cache_size = 16;
    Database() = default;
    ~Database();
    Database(Database&& o) noexcept;
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(*this, sql); }
    // A prepared statement for a query that runs again and again, kept on the connection
    // (the 16 most recently used texts). Using the same text twice at once is fine: the
    // second handle gets a statement of its own.
    CachedStatement prepare_cached(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    std::string errmsg() const;
    sqlite3* raw() const { return db_; }

    // The k-th read-only connection to the same file, opened on first use, for reading one
    // long query in parts at once. Null when there can be none: a database only in memory, a
    // file that will not open, or a transaction open on this connection (the readers would
    // not see its writes). A reader is used only by whoever is using this connection, and
    // only while they are: nothing can then write between its reads and this connection's,
    // so every reader sees what this connection sees.
    Database* reader(std::size_t k);

    // What this connection reads, as a mark: two equal marks mean nothing was written between
    // them, by this connection (rows changed, triggers included) or by any other. A connection
    // of its own in the process, so marks of different connections never match. None while a
    // transaction is open: its writes may yet be rolled back.
    struct ContentMark {
        std::uint64_t connection = 0;
        std::int64_t own_changes = 0, others = 0;
        bool operator==(const ContentMark&) const = default;
    };
    std::optional<ContentMark> content_mark();

private:
    friend class CachedStatement;
    void give_back(std::string sql, Statement st);

    sqlite3* db_ = nullptr;
    // Most recently used first.
    std::list<std::pair<std::string, Statement>> cache_;
    std::vector<std::unique_ptr<Database>> readers_;
    bool readers_failed_ = false;
    std::uint64_t serial_ = 0;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() ran (also when unwinding).
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    Database& db_;
    bool done_ = false;
};

// The connection as a large write wants it, put back when the phase ends: a page cache that
// holds what a first write of a large library makes (the default one spills pages to the log
// mid-transaction and reads them back), and no checkpoint at the commit, which would hold the
// database while the whole log is copied. Whoever writes in such a phase checkpoints in a phase
// of its own afterwards (checkpoint_file), leaving the database to waiting commands between.
class WritingPhase {
public:
    explicit WritingPhase(Database& db);
    ~WritingPhase();
    WritingPhase(const WritingPhase&) = delete;
    WritingPhase& operator=(const WritingPhase&) = delete;

private:
    Database& db_;
    std::int64_t cache_size_;
    std::int64_t autocheckpoint_;
};

// The file a connection's main database lives in; empty for one only in memory.
std::filesystem::path database_file(Database& db);

// Copies what the log of the database in `path` holds into its file as far as no reader needs
// it (a passive checkpoint), on a connection of its own opened for it: the connections already
// open go on reading and writing meanwhile. A failure leaves it to the next commit's automatic
// checkpoint. Throws DbError.
void checkpoint_file(const std::filesystem::path& path);

}  // namespace orvel::core
