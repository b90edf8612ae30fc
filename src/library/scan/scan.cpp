#include "library/scan/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/log.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "core/visibility.h"
#include "core/core.h"
#include "library/scan/watcher.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library::scan {

namespace fs = std::filesystem;

namespace {

struct Stored {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    // False for a row of an enclosing library folder whose file belongs to this one: it is
    // read again so that it moves to this folder.
    bool own = true;
};

// A set of folders that answers "is this path one of them or inside one?" with a lookup per
// component of the path, as `path_is_under` would with each folder in turn.
class FolderSet {
public:
    explicit FolderSet(const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
        for (const auto* v : {&a, &b})
            for (const auto& f : *v)
                if (!f.empty()) folders_.insert(f);
    }

    bool holds_or_contains(std::string_view path) const {
        if (folders_.empty()) return false;
        if (folders_.contains(path)) return true;
        for (std::size_t i = path.size(); i-- > 0;) {
            if (path[i] != '/' && path[i] != '\\') continue;
            if (i > 0 && folders_.contains(path.substr(0, i))) return true;
            if (folders_.contains(path.substr(0, i + 1))) return true;
        }
        return false;
    }

private:
    std::set<std::string, std::less<>> folders_;
};

}  // namespace

unsigned metadata_workers(std::size_t jobs) {
    unsigned p = std::thread::hardware_concurrency();
    unsigned n = p == 0 ? 4 : std::min(p, 8u);
    return static_cast<unsigned>(std::min<std::size_t>(n, jobs));
}

std::string owning_folder(const std::vector<std::string>& folders, const std::string& path) {
    const std::string* best = nullptr;
    for (const auto& f : folders) {
        if (f == path || !path_is_under(path, f)) continue;
        if (!best || f.size() >= best->size()) best = &f;
    }
    return best ? *best : std::string();
}

void register_library_folder(core::Database& db, const std::string& folder) {
    db.prepare("INSERT OR IGNORE INTO folders (path, added_at) VALUES (?1, ?2)")
        .bind_all(folder, app::now_unix_ms())
        .run();
}

std::vector<std::string> list_folder_paths(core::Database& db) {
    auto st = db.prepare("SELECT path FROM folders ORDER BY added_at");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

std::int64_t count_visible_books(core::Database& db) {
    auto st = db.prepare(std::string("SELECT COUNT(*) FROM books WHERE ") + std::string(core::visible_books_filter()));
    st.step();
    return st.int64(0);
}

namespace {

// Writes scanned records into one transaction, committed at the end: the first scan's rows go in
// all together or not at all, however they arrive.
class ScannedBookWriter {
public:
    explicit ScannedBookWriter(core::Database& db)
        : db_(db),
          tx_(db),
          by_path_(db.prepare("SELECT id, meta_locked FROM books WHERE path = ?1")),
          locked_(db.prepare(
              "UPDATE books SET folder = COALESCE(?2, folder), format = ?3, kind = ?4, size = ?5, mtime = ?6, "
              "partial_hash = CASE WHEN size = ?5 AND mtime = ?6 THEN partial_hash END WHERE id = ?1")),
          upsert_(db.prepare(
              "INSERT INTO books (id, path, folder, title, author, series, volume, format, kind, size, mtime, "
              "added_at, title_chosung) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
              "ON CONFLICT(id) DO UPDATE SET path = excluded.path, folder = COALESCE(excluded.folder, books.folder), "
              "title = excluded.title, author = excluded.author, series = excluded.series, volume = excluded.volume, "
              "format = excluded.format, kind = excluded.kind, size = excluded.size, mtime = excluded.mtime, "
              "title_chosung = excluded.title_chosung, "
              // A changed file needs a new duplicate fingerprint.
              "partial_hash = CASE WHEN books.size = excluded.size AND books.mtime = excluded.mtime THEN "
              "books.partial_hash END")),
          now_(app::now_unix_ms()) {}

    void write(const BookMeta& rec) {
        by_path_.reset();
        by_path_.bind(1, rec.path);
        std::string id;
        if (by_path_.step()) {
            id = by_path_.text(0);
            if (by_path_.int64(1) == 1) {
                locked_.reset();
                locked_.bind_all(id, rec.folder, rec.format, rec.kind, rec.size, rec.mtime).run();
                return;
            }
        } else {
            auto choice = core::resolve_book_id(db_, rec.path);
            id = std::move(choice.id);
            if (choice.added) ++added_;
        }
        upsert_.reset();
        upsert_
            .bind_all(id, rec.path, rec.folder, rec.title, rec.author, rec.series, rec.volume, rec.format, rec.kind,
                      rec.size, rec.mtime, now_, util::chosung_key(rec.title))
            .run();
    }

    // The number of rows added under a new id.
    std::uint64_t commit() {
        tx_.commit();
        return added_;
    }

private:
    core::Database& db_;
    core::Transaction tx_;
    core::Statement by_path_;
    core::Statement locked_;
    core::Statement upsert_;
    std::int64_t now_;
    std::uint64_t added_ = 0;
};

}  // namespace

std::uint64_t upsert_scanned_books(core::Database& db, const std::vector<BookMeta>& records) {
    ScannedBookWriter writer(db);
    for (const auto& rec : records) writer.write(rec);
    return writer.commit();
}

namespace {

// What the catalogue holds for a folder before its walk.
struct Catalogued {
    std::map<std::string, Stored> stored;
    // Registered library folders inside this one.
    std::vector<std::string> nested;
};

Catalogued read_catalogued(core::Core& core, const std::string& folder) {
    // The stored rows are read before the walk: a row another scan writes meanwhile is then
    // simply not in the map, and is never taken for a vanished file.
    Catalogued cat;
    std::vector<std::string> folders;
    // Rows of enclosing folders; which of them this folder owns is decided after the lock is
    // released.
    std::vector<std::pair<std::string, Stored>> outer_rows;
    // The map is built after the lock is released: a large library's start-up scan then keeps
    // the database from the interface's first lists only while the rows are read.
    std::vector<std::pair<std::string, Stored>> own_rows;
    core.with_db([&](core::Database& db) {
        folders = list_folder_paths(db);
        auto st = db.prepare("SELECT path, size, mtime FROM books WHERE folder = ?1");
        auto read_rows = [&](const std::string& f, bool own) {
            st.reset();
            st.bind(1, f);
            while (st.step()) (own ? own_rows : outer_rows).emplace_back(st.text(0), Stored{st.int64(1), st.int64(2), own});
        };
        read_rows(folder, true);
        for (const auto& f : folders) {
            if (f == folder) continue;
            if (path_is_under(folder, f)) read_rows(f, false);  // an enclosing folder
            else if (path_is_under(f, folder)) cat.nested.push_back(f);
        }
    });
    for (auto& [p, row] : own_rows) cat.stored.emplace(std::move(p), row);
    for (auto& [p, row] : outer_rows)
        if (owning_folder(folders, p) == folder) cat.stored.emplace(std::move(p), row);
    return cat;
}

// Whether a walked file is read: new, changed, or catalogued under an enclosing folder.
bool needs_reading(const core::ScannedFile& f, const std::string& text, const std::map<std::string, Stored>& stored) {
    auto it = stored.find(text);
    return it == stored.end() || !it->second.own || it->second.size != static_cast<std::int64_t>(f.size) ||
           it->second.mtime != f.mtime;
}

// The files to read, handed to the metadata threads as the walk finds them.
class ReadQueue {
public:
    // Answers how many files have been queued.
    std::size_t push(const core::ScannedFile& f) {
        std::size_t n;
        {
            std::lock_guard lock(mu_);
            files_.push_back(f);
            n = files_.size();
        }
        cv_.notify_one();
        return n;
    }
    // No more files come.
    void close() { end(closed_); }
    // Hands out nothing more.
    void stop() { end(stopped_); }
    // The next file to read; null once every file is handed out and the walk is over, or after
    // a stop.
    const core::ScannedFile* take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || closed_ || next_ < files_.size(); });
        if (stopped_ || next_ >= files_.size()) return nullptr;
        return &files_[next_++];
    }
    // Every file queued, in walk order; once the walk is over.
    const std::deque<core::ScannedFile>& files() const { return files_; }

private:
    void end(bool& flag) {
        {
            std::lock_guard lock(mu_);
            flag = true;
        }
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<core::ScannedFile> files_;  // a deque: handed-out files stay where they are
    std::size_t next_ = 0;
    bool closed_ = false, stopped_ = false;
};

// What the walk found: the files, every path seen, and the files read again.
struct Walked {
    WalkResult walk;
    std::set<std::string> seen;
    ReadQueue to_read;
};

struct MetadataRead {
    std::vector<BookMeta> records;  // in no particular order, all written
    std::set<std::string> faulted;  // paths whose reading threw
    std::uint64_t added = 0;        // rows added under a free id
};

// The fewest records a write waits for while files are still being read: a sixteenth of those
// written so far, and at least this many, so the writing thread wakes a few dozen times rather
// than thousands, and what is left to write once the last file is read stays small.
constexpr std::size_t k_min_write_batch = 256;

// Three stages at once: a thread of its own walks the folder and queues the files to read; the
// metadata threads, started as files come (never more than there are), read them; this thread
// writes what they have read. The database is taken once the first records are in and held to
// the end: all rows go in one transaction, then `finish` runs under the same hold (the
// removals), after the walk is over.
MetadataRead walk_read_and_write(core::Core& core, const std::string& folder, const ScanOptions& options,
                                 const Catalogued& cat, Walked& walked,
                                 const std::function<void(core::Database&, const MetadataRead&)>& finish) {
    MetadataRead out;
    std::mutex mu;
    std::condition_variable ready;
    std::vector<BookMeta> pending;
    std::size_t wanted = k_min_write_batch;  // guarded by mu
    bool feeding = true;                      // guarded by mu: the walk or a reading goes on
    std::exception_ptr walk_error;            // set before feeding ends
    auto work = [&] {
        while (const core::ScannedFile* file = walked.to_read.take()) {
            try {
                auto meta = read_book_metadata(*file, folder);
                if (meta) {
                    std::lock_guard lock(mu);
                    pending.push_back(std::move(*meta));
                    if (pending.size() >= wanted) ready.notify_one();
                }
            } catch (...) {
                app::log_current_exception();
                std::lock_guard lock(mu);
                out.faulted.insert(util::path_text(file->path));
            }
        }
    };
    std::thread walker([&] {
        std::vector<std::thread> threads;
        const unsigned most = metadata_workers(SIZE_MAX);
        try {
            walked.walk = walk_library_folder(folder, options.lister, cat.nested, [&](const core::ScannedFile& f) {
                std::string text = util::path_text(f.path);
                const bool read = needs_reading(f, text, cat.stored);
                walked.seen.insert(std::move(text));
                if (!read) return;
                const std::size_t queued = walked.to_read.push(f);
                if (threads.size() < most && queued > threads.size()) {
                    try {
                        threads.emplace_back(work);
                    } catch (const std::system_error&) {
                        // fewer threads share the work
                    }
                }
            });
        } catch (...) {
            walk_error = std::current_exception();
            walked.to_read.stop();
        }
        walked.to_read.close();
        try {
            if (threads.empty()) work();  // no thread could be started: the files are read here
        } catch (...) {
            if (!walk_error) walk_error = std::current_exception();
        }
        for (auto& t : threads) t.join();
        {
            std::lock_guard lock(mu);
            feeding = false;
        }
        ready.notify_one();
    });
    // The next records read; true when the walk and every reading are over.
    auto next_batch = [&](std::vector<BookMeta>& batch) {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return !feeding || pending.size() >= wanted; });
        batch.swap(pending);
        return !feeding;
    };
    try {
        std::vector<BookMeta> batch;
        bool last = next_batch(batch);
        if (last && walk_error) std::rethrow_exception(walk_error);
        core.with_db([&](core::Database& db) {
            if (last && batch.empty()) {
                finish(db, out);  // nothing to write
                return;
            }
            // The commit copies nothing into the database file: the upkeep after the scan does.
            core::WritingPhase phase(db);
            ScannedBookWriter writer(db);
            for (;;) {
                for (const auto& rec : batch) writer.write(rec);
                out.records.insert(out.records.end(), std::make_move_iterator(batch.begin()),
                                   std::make_move_iterator(batch.end()));
                batch.clear();
                if (last) break;
                {
                    std::lock_guard lock(mu);
                    wanted = std::max(k_min_write_batch, out.records.size() / 16);
                }
                last = next_batch(batch);
            }
            if (walk_error) std::rethrow_exception(walk_error);
            out.added = writer.commit();
            finish(db, out);
        });
    } catch (...) {
        walked.to_read.stop();
        walker.join();
        throw;
    }
    walker.join();
    return out;
}

// The catalogued paths whose rows go: not walked, or walked but no longer a book.
std::vector<std::string> rows_to_remove(const Catalogued& cat, const Walked& walked, const MetadataRead& meta) {
    if (cat.stored.empty()) return {};  // a first scan: nothing catalogued can go
    std::set<std::string> read_ok;
    for (const auto& r : meta.records) read_ok.insert(r.path);
    // A file that could not be read, or that lies in a folder the walk could not list, counts
    // as seen: its row and everything keyed to it stay. So do rows under a nested library
    // folder, which its own scan looks after.
    const FolderSet kept(walked.walk.unreadable, cat.nested);
    std::vector<std::string> removal;
    for (const auto& [p, s] : cat.stored)
        if (!walked.seen.contains(p) && !kept.holds_or_contains(p)) removal.push_back(p);
    for (const auto& f : walked.to_read.files()) {
        std::string text = util::path_text(f.path);
        if (!read_ok.contains(text) && !meta.faulted.contains(text) && cat.stored.contains(text))
            removal.push_back(text);
    }
    return removal;
}

// Removes the rows that go, in a transaction of its own; the records were written as they were
// read.
ScanResult write_removals(core::Database& db, const MetadataRead& meta, const std::vector<std::string>& removal) {
    ScanResult result;
    result.added = meta.added;
    if (!removal.empty()) {
        core::Transaction tx(db);
        auto del = db.prepare("DELETE FROM books WHERE path = ?1");
        for (const auto& p : removal) {
            del.reset();
            del.bind(1, p).run();
            result.removed += static_cast<std::uint64_t>(db.changes());
        }
        tx.commit();
    }
    result.total = count_visible_books(db);
    result.changed = meta.records.size() + result.removed;
    return result;
}

// A catalogued book read again may have a new cover or content: what was derived from its old
// file goes.
void drop_reread_caches(core::Core& core, const std::vector<BookMeta>& records,
                        const std::map<std::string, Stored>& stored) {
    for (const auto& rec : records) {
        if (!stored.contains(rec.path)) continue;
        std::string id = rec.id;
        try {
            if (auto sid = core.with_db([&](core::Database& db) { return core::book_id_by_path(db, rec.path); })) id = *sid;
        } catch (const Failure&) {
        }
        drop_book_caches(core, id);
    }
}

}  // namespace

ScanResult scan_folder(core::Core& core, const std::string& folder, const ScanOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)) || ec) throw Failure("folder not found: " + folder);
    const Catalogued cat = read_catalogued(core, folder);
    Walked walked;
    ScanResult result;
    const MetadataRead meta =
        walk_read_and_write(core, folder, options, cat, walked, [&](core::Database& db, const MetadataRead& read) {
            result = write_removals(db, read, rows_to_remove(cat, walked, read));
        });
    drop_reread_caches(core, meta.records, cat.stored);
    return result;
}

namespace {

void run_scan_upkeep(core::Core& core, bool analyze) {
    try {
        // On a connection of its own, so that lists read meanwhile.
        const fs::path file = core.with_db([](core::Database& db) { return core::database_file(db); });
        if (!file.empty()) core::checkpoint_file(file);
    } catch (const Failure& e) {
        app::log_warn(std::string("scan: checkpoint: ") + e.what());
    }
    if (!analyze) return;
    try {
        core.with_db([](core::Database& db) { db.exec("ANALYZE books; PRAGMA optimize;"); });
    } catch (const Failure& e) {
        app::log_warn(std::string("scan: statistics: ") + e.what());
    }
}

}  // namespace

std::shared_future<void> queue_scan_upkeep(core::Core& core, bool analyze) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    auto shared = core.weak_from_this().lock();
    if (!shared) {
        run_scan_upkeep(core, analyze);
        done->set_value();
        return future;
    }
    // The promise is kept in a holder that fulfils it when the task ends, run or dropped.
    struct Fulfil {
        std::shared_ptr<std::promise<void>> p;
        ~Fulfil() {
            if (p) p->set_value();
        }
    };
    auto fulfil = std::make_shared<Fulfil>();
    fulfil->p = std::move(done);
    app::spawn_blocking([shared = std::move(shared), analyze, fulfil = std::move(fulfil)]() mutable {
        run_scan_upkeep(*shared, analyze);
        fulfil.reset();
    });
    return future;
}

void drop_book_caches(core::Core& core, const std::string& id) {
    std::error_code ec;
    const auto& f = core.folders();
    fs::remove(f.covers / (id + ".jpg"), ec);
    fs::remove(f.covers / (id + ".none"), ec);
    core.evict_book(id);
    fs::remove(f.extract / id / ".orvel_done", ec);
}

ScanResult rescan_all_folders(core::Core& core) {
    auto folders = core.with_db([](core::Database& db) { return list_folder_paths(db); });
    ScanResult sum;
    for (const auto& f : folders) {
        try {
            ScanResult r = scan_folder(core, f);
            sum.added += r.added;
            sum.removed += r.removed;
            sum.changed += r.changed;
        } catch (const Failure&) {
        }
    }
    sum.total = core.with_db([](core::Database& db) { return count_visible_books(db); });
    if (sum.changed != 0) sum.upkeep = queue_scan_upkeep(core, sum.added + sum.removed != 0);
    return sum;
}

ScanResult add_library_folder(core::Core& core, const std::string& path) {
    fs::path folder = util::canonical_path(path);
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)) || ec) throw Failure("not a folder");
    std::string text = util::path_text(folder);
    core.with_db([&](core::Database& db) { register_library_folder(db, text); });
    ScanResult r = scan_folder(core, text);
    if (r.changed != 0) r.upkeep = queue_scan_upkeep(core, r.added + r.removed != 0);
    return r;
}

}  // namespace orvel::library::scan
