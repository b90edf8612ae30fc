#include "library/scan/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/log.h"
#include "app/panic.h"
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
    core.with_db([&](core::Database& db) {
        folders = list_folder_paths(db);
        auto st = db.prepare("SELECT path, size, mtime FROM books WHERE folder = ?1");
        auto read_rows = [&](const std::string& f, bool own) {
            st.reset();
            st.bind(1, f);
            while (st.step()) {
                Stored row{st.int64(1), st.int64(2), own};
                if (own) cat.stored.emplace(st.text(0), row);
                else outer_rows.emplace_back(st.text(0), row);
            }
        };
        read_rows(folder, true);
        for (const auto& f : folders) {
            if (f == folder) continue;
            if (path_is_under(folder, f)) read_rows(f, false);  // an enclosing folder
            else if (path_is_under(f, folder)) cat.nested.push_back(f);
        }
    });
    for (auto& [p, row] : outer_rows)
        if (owning_folder(folders, p) == folder) cat.stored.emplace(std::move(p), row);
    return cat;
}

// The walked files set against the catalogue: every path seen, and the files to read again
// (new, changed, or catalogued under an enclosing folder).
struct Compared {
    std::set<std::string> seen;
    std::vector<const core::ScannedFile*> to_read;
};

Compared compare_with_catalogue(const WalkResult& walk, const std::map<std::string, Stored>& stored) {
    Compared out;
    for (const auto& f : walk.files) {
        std::string text = util::path_text(f.path);
        auto it = stored.find(text);
        if (it == stored.end() || !it->second.own || it->second.size != static_cast<std::int64_t>(f.size) ||
            it->second.mtime != f.mtime)
            out.to_read.push_back(&f);
        out.seen.insert(std::move(text));
    }
    return out;
}

struct MetadataRead {
    std::vector<BookMeta> records;  // in no particular order, all written
    std::set<std::string> faulted;  // paths whose reading threw
    std::uint64_t added = 0;        // rows added under a free id
};

// The fewest records a write waits for while files are still being read: a quarter of those
// written so far, and at least this many, so the writing thread wakes a few dozen times rather
// than thousands.
constexpr std::size_t k_min_write_batch = 256;

// Reads the files' metadata on worker threads while this thread writes what they have read, so
// the catalogue's writes overlap the reading instead of following it. The database is taken
// once the first records are in and held to the end: all rows go in one transaction, then
// `finish` runs under the same hold (the removals).
MetadataRead read_and_write_metadata(core::Core& core, const std::vector<const core::ScannedFile*>& to_read,
                                     const std::string& folder,
                                     const std::function<void(core::Database&, const MetadataRead&)>& finish) {
    MetadataRead out;
    if (to_read.empty()) {
        core.with_db([&](core::Database& db) { finish(db, out); });
        return out;
    }
    std::mutex mu;
    std::condition_variable ready;
    std::vector<BookMeta> pending;
    std::size_t wanted = k_min_write_batch;  // guarded by mu
    unsigned running = 0;                     // guarded by mu
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= to_read.size() || stop.load(std::memory_order_relaxed)) break;
            const auto& file = *to_read[i];
            try {
                auto meta = read_book_metadata(file, folder);
                if (meta) {
                    std::lock_guard lock(mu);
                    pending.push_back(std::move(*meta));
                    if (pending.size() >= wanted) ready.notify_one();
                }
            } catch (...) {
                app::log_current_exception();
                std::lock_guard lock(mu);
                out.faulted.insert(util::path_text(file.path));
            }
        }
        std::lock_guard lock(mu);
        --running;
        ready.notify_one();
    };
    const unsigned n = metadata_workers(to_read.size());
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) {
        {
            std::lock_guard lock(mu);
            ++running;
        }
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            std::lock_guard lock(mu);
            --running;
            break;  // fewer threads share the work
        }
    }
    if (threads.empty()) {
        running = 1;
        work();
    }
    auto join_all = [&] {
        for (auto& t : threads) t.join();
    };
    // The next records read; true when every worker is done and nothing more will come.
    auto next_batch = [&](std::vector<BookMeta>& batch) {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return running == 0 || pending.size() >= wanted; });
        batch.swap(pending);
        return running == 0;
    };
    try {
        std::vector<BookMeta> batch;
        bool last = next_batch(batch);
        core.with_db([&](core::Database& db) {
            ScannedBookWriter writer(db);
            for (;;) {
                for (const auto& rec : batch) writer.write(rec);
                out.records.insert(out.records.end(), std::make_move_iterator(batch.begin()),
                                   std::make_move_iterator(batch.end()));
                batch.clear();
                if (last) break;
                {
                    std::lock_guard lock(mu);
                    wanted = std::max(k_min_write_batch, out.records.size() / 4);
                }
                last = next_batch(batch);
            }
            out.added = writer.commit();
            finish(db, out);
        });
    } catch (...) {
        stop = true;
        join_all();
        throw;
    }
    join_all();
    return out;
}

// The catalogued paths whose rows go: not walked, or walked but no longer a book.
std::vector<std::string> rows_to_remove(const Catalogued& cat, const WalkResult& walk, const Compared& cmp,
                                        const MetadataRead& meta) {
    std::set<std::string> read_ok;
    for (const auto& r : meta.records) read_ok.insert(r.path);
    // A file that could not be read, or that lies in a folder the walk could not list, counts
    // as seen: its row and everything keyed to it stay. So do rows under a nested library
    // folder, which its own scan looks after.
    const FolderSet kept(walk.unreadable, cat.nested);
    std::vector<std::string> removal;
    for (const auto& [p, s] : cat.stored)
        if (!cmp.seen.contains(p) && !kept.holds_or_contains(p)) removal.push_back(p);
    for (const auto* f : cmp.to_read) {
        std::string text = util::path_text(f->path);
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
    core::Transaction tx(db);
    auto del = db.prepare("DELETE FROM books WHERE path = ?1");
    for (const auto& p : removal) {
        del.reset();
        del.bind(1, p).run();
        result.removed += static_cast<std::uint64_t>(db.changes());
    }
    tx.commit();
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
    const WalkResult walk = walk_library_folder(folder, options.lister, cat.nested);
    const Compared cmp = compare_with_catalogue(walk, cat.stored);
    ScanResult result;
    const MetadataRead meta = read_and_write_metadata(core, cmp.to_read, folder,
                                                      [&](core::Database& db, const MetadataRead& read) {
                                                          result = write_removals(db, read, rows_to_remove(cat, walk, cmp, read));
                                                      });
    drop_reread_caches(core, meta.records, cat.stored);
    return result;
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
    core.with_db([&](core::Database& db) {
        if (sum.added + sum.removed != 0) {
            try {
                db.exec("ANALYZE books; PRAGMA optimize;");
            } catch (const Failure&) {
            }
        }
        sum.total = count_visible_books(db);
    });
    return sum;
}

ScanResult add_library_folder(core::Core& core, const std::string& path) {
    fs::path folder = util::canonical_path(path);
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)) || ec) throw Failure("not a folder");
    std::string text = util::path_text(folder);
    core.with_db([&](core::Database& db) { register_library_folder(db, text); });
    ScanResult r = scan_folder(core, text);
    if (r.added + r.removed != 0) {
        core.with_db([](core::Database& db) {
            try {
                db.exec("ANALYZE books; PRAGMA optimize;");
            } catch (const Failure&) {
            }
        });
    }
    return r;
}

}  // namespace orvel::library::scan
