/*
 * Wraps the SQLite C interface in owning handles. A Database owns its connection, a small cache of
 * idle statements and optional read-only sibling connections; a Statement is prepared on it,
 * bound, stepped and then read column by column. A cached statement leaves the cache while in use
 * and returns when its handle ends. Failed calls become DbError with SQLite's message, while the
 * destructors that run SQL swallow errors. Transaction and WritingPhase change the connection for
 * one scope and undo it on the way out. The connections carry no mutex of their own, so callers
 * must serialise their use.
 */
#include "core/db.h"

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <utility>

namespace orvel::core {

// The length is passed along, so sql needs no terminating NUL. With no tail pointer, text after
// the first statement is ignored. SQLite leaves stmt_ null on error, so throwing before the
// destructor can apply leaks nothing.
Statement::Statement(Database& db, std::string_view sql) : db_(db.raw()) {
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        db_ = o.db_;
        o.stmt_ = nullptr;
    }
    return *this;
}

// Suits the bind calls, whose success is SQLITE_OK; step() has its own test because its good
// results are ROW and DONE.
void Statement::check(int rc) const {
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}

Statement& Statement::bind(int idx, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, idx, v));
    return *this;
}
Statement& Statement::bind(int idx, double v) {
    check(sqlite3_bind_double(stmt_, idx, v));
    return *this;
}
// SQLITE_TRANSIENT makes SQLite copy the text before returning, so the view may end before step().
// A view with a null data pointer binds NULL, whereas "" binds an empty text.
Statement& Statement::bind(int idx, std::string_view v) {
    check(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind(int idx, std::nullptr_t) {
    check(sqlite3_bind_null(stmt_, idx));
    return *this;
}
Statement& Statement::bind_blob(int idx, const void* data, std::size_t size) {
    check(sqlite3_bind_blob64(stmt_, idx, data, size, SQLITE_TRANSIENT));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(sqlite3_errmsg(db_));
}

void Statement::run() {
    while (step()) {
    }
}

// sqlite3_reset keeps the bindings, hence the second call. Its result repeats the error of the
// last step, which step() has already thrown.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
ColumnType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
    // The text call comes first: it may convert the value, and the byte count must describe the
    // converted form. Taking the length from SQLite also keeps embedded NULs.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}
std::optional<double> Statement::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}

// SQLite answers a null pointer for a blob of length zero as well as for NULL, so both give an
// empty vector; is_null tells them apart.
std::vector<unsigned char> Statement::blob(int col) const {
    auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

namespace {

// Counts from 1, which leaves 0 to a Database that has no connection. Atomic, because separate
// connections may be opened on different threads.
std::uint64_t next_connection_serial() {
    static std::atomic<std::uint64_t> opened{0};
    return ++opened;
}

}  // namespace

Database Database::open(const std::filesystem::path& path) {
    Database d;
    // No per-connection mutex: Core's database mutex serialises every use.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // SQLite usually sets the handle even when opening fails. It is already in d, so the throw
    // below closes it, after the message has been copied out.
    int rc = sqlite3_open_v2(path.c_str(), &d.db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
        throw DbError(msg);
    }
    sqlite3_extended_result_codes(d.db_, 1);
    sqlite3_busy_timeout(d.db_, 5000);
    d.serial_ = next_connection_serial();
    return d;
}

// total_changes counts this connection's own row changes and data_version moves when another
// connection commits, so both are needed. If this connection updates two rows, {1, 10, 3} becomes
// {1, 12, 3}; the last number stays.
std::optional<Database::ContentMark> Database::content_mark() {
    if (!db_ || sqlite3_get_autocommit(db_) == 0) return std::nullopt;
    auto st = prepare_cached("PRAGMA data_version");
    if (!st->step()) return std::nullopt;
    return ContentMark{serial_, sqlite3_total_changes64(db_), st->int64(0)};
}

Database* Database::reader(std::size_t k) {
    if (!db_ || readers_failed_ || sqlite3_get_autocommit(db_) == 0) return nullptr;
    const char* file = sqlite3_db_filename(db_, "main");
    if (!file || !*file) return nullptr;
    // Fills the gap up to k: asking for reader 2 first opens 0, 1 and 2. The unique_ptr keeps
    // earlier pointers valid when the vector grows.
    while (readers_.size() <= k) {
        auto r = std::make_unique<Database>();
        int rc = sqlite3_open_v2(file, &r->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        // Opening is lazy: a first read shows whether this connection can read at all (the
        // shared-memory index of the write-ahead log must be reachable, for one).
        if (rc == SQLITE_OK) rc = sqlite3_exec(r->db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            // Nothing is lost: the caller reads on this connection alone.
            readers_failed_ = true;
            // Dropping r closes its handle. From now on every call answers null, even for readers
            // opened before.
            return nullptr;
        }
        sqlite3_extended_result_codes(r->db_, 1);
        sqlite3_busy_timeout(r->db_, 5000);
        r->serial_ = next_connection_serial();
        readers_.push_back(std::move(r));
    }
    return readers_[k].get();
}

// Statements are finalised before the close; with one still alive, sqlite3_close_v2 would keep the
// connection open until it ended.
Database::~Database() {
    readers_.clear();
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

// Cached statements hold the sqlite3 pointer, not this object, so they survive the move. A
// CachedStatement on loan points at the Database itself, so none may be out while it moves.
Database::Database(Database&& o) noexcept
    : db_(o.db_),
      cache_(std::move(o.cache_)),
      readers_(std::move(o.readers_)),
      readers_failed_(o.readers_failed_),
      serial_(o.serial_) {
    o.db_ = nullptr;
    o.serial_ = 0;
    o.cache_.clear();
    o.readers_.clear();
}

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        readers_.clear();
        cache_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        readers_ = std::move(o.readers_);
        readers_failed_ = o.readers_failed_;
        serial_ = o.serial_;
        o.db_ = nullptr;
        o.serial_ = 0;
        o.cache_.clear();
        o.readers_.clear();
    }
    return *this;
}

// Texts must match exactly, spaces included. The entry leaves the list while lent, which is why a
// second request for the same text prepares its own statement.
CachedStatement Database::prepare_cached(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            CachedStatement out(*this, std::move(it->first), std::move(it->second));
            cache_.erase(it);
            return out;
        }
    }
    return CachedStatement(*this, std::string(sql), Statement(*this, sql));
}

// Resetting first also ends a read that was left before its last row. Entering at the front and
// trimming at the back keeps the list in order of use.
void Database::give_back(std::string sql, Statement st) {
    st.reset();
    for (const auto& [text, _] : cache_)
        if (text == sql) return;  // a twin came back first; this one is finalised
    cache_.emplace_front(std::move(sql), std::move(st));
    while (cache_.size() > k_statement_cache_size) cache_.pop_back();
}

CachedStatement::~CachedStatement() {
    if (!db_ || !st_) return;
    try {
        db_->give_back(std::move(sql_), std::move(st_));
    } catch (...) {
        // Out of memory: the statement is simply finalised.
    }
}

CachedStatement::CachedStatement(CachedStatement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), sql_(std::move(o.sql_)), st_(std::move(o.st_)) {}

// The copy supplies the terminating NUL. The text may hold several statements; a failure stops
// there, and outside a transaction the earlier ones keep their effect.
void Database::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(msg);
    }
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }
std::string Database::errmsg() const { return sqlite3_errmsg(db_); }

// IMMEDIATE takes the write lock now, so a busy database shows here and not midway through the
// writes. SQLite does not nest BEGIN, so a second Transaction on the same connection throws.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set after COMMIT has succeeded, so a commit that throws is still rolled back by the
    // destructor.
    done_ = true;
}

namespace {

std::int64_t pragma_value(Database& db, std::string_view name) {
    auto st = db.prepare("PRAGMA " + std::string(name));
    return st.step() ? st.int64(0) : 0;
}

}  // namespace

WritingPhase::WritingPhase(Database& db)
    : db_(db), cache_size_(pragma_value(db, "cache_size")), autocheckpoint_(pragma_value(db, "wal_autocheckpoint")) {
    // The old values were read in the initialiser list, before this change. 65536 KiB is 64 MiB.
    db.exec("PRAGMA cache_size = -65536");  // KiB; pages are taken only as they are used
    db.exec("PRAGMA wal_autocheckpoint = 0");
}

WritingPhase::~WritingPhase() {
    try {
        db_.exec("PRAGMA cache_size = " + std::to_string(cache_size_) +
                 "; PRAGMA wal_autocheckpoint = " + std::to_string(autocheckpoint_));
    } catch (const DbError&) {
    }
}

std::filesystem::path database_file(Database& db) {
    const char* f = sqlite3_db_filename(db.raw(), "main");
    return f ? std::filesystem::path(f) : std::filesystem::path();
}

void checkpoint_file(const std::filesystem::path& path) {
    sqlite3* h = nullptr;
    // Never creates the file: a database gone meanwhile has nothing to copy.
    int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The pragma, not the bare call: on a connection that has read nothing yet the bare call
    // finds no log to copy.
    if (rc == SQLITE_OK) rc = sqlite3_exec(h, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    // The message belongs to the handle, so it is copied before the close. The handle is closed on
    // failure too, and closing a null one does nothing.
    std::string msg = rc == SQLITE_OK ? std::string() : h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close(h);
    if (rc != SQLITE_OK) throw DbError(msg);
}

}  // namespace orvel::core
