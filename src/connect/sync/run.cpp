#include "connect/sync/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/i18n.h"
#include "app/log.h"
#include "connect/sync/device.h"
#include "connect/sync/extras.h"
#include "connect/sync/fingerprint.h"
#include "connect/sync/merge.h"
#include "connect/sync/records/records.h"
#include "connect/sync/state_store.h"
#include "connect/sync/sync_file.h"
#include "core/core.h"
#include "platform/platform.h"
#include "util/paths.h"

namespace orvel::connect::sync {

namespace {

namespace fs = std::filesystem;

// Two runs at once would write the same temporary file.
std::mutex g_run_mu;

std::string io_error(const fs::path& path, const std::error_code& ec) {
    return fmt::format("{}: {}", util::path_text(path), platform::os_error_text(ec));
}

std::string io_error(const fs::path& path, int errno_value) {
    return fmt::format("{}: {}", util::path_text(path), platform::os_error_text(errno_value));
}

// The sync folder, open: every file of the run is reached through it, so that a link put
// under its name later cannot send the run elsewhere.
struct DirFd {
    int fd = -1;
    ~DirFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes the whole text to a fresh file: whatever lay under the name before (a link another
// program put there included) is removed first, so the write lands in the sync folder.
std::expected<void, std::string> write_fresh(int dir_fd, const std::string& name, const fs::path& shown,
                                             std::string_view bytes) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io_error(shown, errno));
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io_error(shown, errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(io_error(shown, e));
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return std::unexpected(io_error(shown, errno));
    return {};
}

// Another device's entries this device cannot use itself, kept up to kForeignSyncBytes in all.
struct ForeignBudget {
    std::size_t left = kForeignSyncBytes;
    bool take(std::size_t bytes) {
        if (bytes > left) return false;
        left -= bytes;
        return true;
    }
};

bool is_private_collection(const Rec& r) {
    if (r.kind != "col" || r.deleted || !r.data.is_object()) return false;
    const auto it = r.data.find("secret");
    if (it == r.data.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
    return it->is_number_integer() && it->get<std::int64_t>() != 0;
}

void merge_records(RecordMap& merged, const RecordMap& other, const std::unordered_set<std::string_view>& local_fps,
                   std::unordered_set<std::string>& from_peers, ForeignBudget& foreign) {
    // Both are in key order, so one walk along the merged records finds every key; the
    // records of one content mostly follow each other, so the last answer on it usually holds.
    auto at = merged.begin();
    const std::string* last_fp = nullptr;
    bool last_local = false;
    for (const auto& [key, rec] : other) {
        if (rec.fp) {
            if (!last_fp || *last_fp != *rec.fp) {
                last_fp = &*rec.fp;
                last_local = local_fps.contains(*rec.fp);
            }
            if (!last_local) continue;
        }
        while (at != merged.end() && at->first < key) ++at;
        const bool held = at != merged.end() && at->first == key;
        Rec* h = held ? &at->second : nullptr;
        if (h && !(h->updated_at < rec.updated_at || (h->updated_at == rec.updated_at && rec.deleted && !h->deleted)))
            continue;
        if (!is_record_kind(rec.kind) &&
            !foreign.take(key.size() + rec.kind.size() + compact_json_text(rec.data).size()))
            continue;
        if (!h) {
            at = merged.emplace_hint(at, key, rec);
            from_peers.insert(key);
            continue;
        }
        // A peer may make a collection private, never public.
        const bool keep_private = is_private_collection(*h) && !rec.deleted && !is_private_collection(rec);
        *h = rec;
        if (keep_private) {
            if (!h->data.is_object()) h->data = nlohmann::json::object();
            h->data["secret"] = 1;
        }
        from_peers.insert(key);
    }
}

// Whether an extras row is one this device applies: of a table it keeps, for a book it has.
bool own_extras_row(std::string_view table, const nlohmann::json& row,
                    const std::unordered_set<std::string_view>& local_fps) {
    if (std::ranges::find(EXTRA_TABLES, table) == EXTRA_TABLES.end() || !row.is_object()) return false;
    const auto fp = row.find("bookFp");
    return fp != row.end() && fp->is_string() && local_fps.contains(fp->get_ref<const std::string&>());
}

// A peer file, or why it was passed over.
struct PeerRead {
    std::string name;
    std::expected<SyncFile, std::string> file;
};

// Reads one peer file; a fault of any kind, running out of memory included, passes over that
// file only.
PeerRead read_peer(int dir_fd, const fs::path& dir, const std::string& name, const PeerFileFilter& filter) {
    try {
        return {name, read_sync_file(dir_fd, name, dir / name, filter)};
    } catch (const std::bad_alloc&) {
        return {name, std::unexpected(std::string("not enough memory to read it"))};
    } catch (const std::exception& e) {
        return {name, std::unexpected(std::string(e.what()))};
    }
}

// Runs f under the database mutex, turning a database error into the run's error text.
template <class F>
std::expected<void, std::string> locked(core::Core& core, F&& f) {
    try {
        core.with_db(std::forward<F>(f));
        return {};
    } catch (const core::DbError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

nlohmann::ordered_json sync_result_json(const SyncResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pushed"] = r.pushed;
    out["applied"] = r.applied;
    out["devices"] = r.devices;
    out["at"] = r.at;
    out["deviceName"] = r.device_name;
    return out;
}

std::expected<SyncResult, std::string> run_folder_sync(core::Core& core, std::string_view folder,
                                                       const SyncClock& clock) {
    std::lock_guard run_lock(g_run_mu);

    // 1-2. The folder, and its sub-folder.
    if (folder.empty()) return std::unexpected(app::translate("sync.err.noFolder"));
    const fs::path root{std::string(folder)};
    {
        std::error_code ec;
        const auto status = fs::status(root, ec);
        if (ec || !fs::is_directory(status)) return std::unexpected(app::translate("sync.err.noFolder"));
    }
    const fs::path dir = root / std::string(kSyncFolderName);
    // The sub-folder must lie in the chosen folder: a link under its name is not followed.
    auto link_error = [&dir] {
        return fmt::format("{}: a link, not a folder; the sync folder's own sub-folder is not followed elsewhere",
                           util::path_text(dir));
    };
    {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(dir, ec))) return std::unexpected(link_error());
        fs::create_directories(dir, ec);
        if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return std::unexpected(io_error(dir, ec));
    }
    DirFd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir_fd.fd < 0) return errno == ELOOP ? std::unexpected(link_error()) : std::unexpected(io_error(dir, errno));

    // 3. Device id, books and fingerprint cache.
    std::string device;
    std::vector<CatalogueBook> rows;
    FingerprintCache cache;
    std::string id_error;
    if (auto r = locked(core, [&](core::Database& db) {
            core::Transaction tx(db);
            auto id = device_id(db);
            if (!id) {
                id_error = id.error();
                return;
            }
            device = std::move(*id);
            rows = load_visible_books(db);
            cache = load_fingerprint_cache(db);
            tx.commit();
        });
        !r)
        return std::unexpected(r.error());
    if (!id_error.empty()) return std::unexpected(id_error);

    // 4. Fingerprints, without the mutex.
    std::vector<FingerprintInput> inputs;
    inputs.reserve(rows.size());
    for (const auto& b : rows) inputs.push_back({b.id, b.path, b.size, b.mtime});
    FingerprintPass pass = fingerprint_books(inputs, cache);
    cache = {};
    std::vector<LocalBook> books;
    books.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!pass.fps[i].empty()) books.push_back({std::move(rows[i].id), std::move(pass.fps[i]), std::move(rows[i].state)});
    rows = {};

    // 5. The run time.
    const std::int64_t now = clock ? clock() : static_cast<std::int64_t>(util::now_ms());

    // 6. Stamp the local state. Only the rows are read under the mutex; the stamping, and
    // the reading of the other devices' files (7-10), happen without it.
    MergeState state;
    std::int64_t written_from = 0;  // the connection's count of changed rows before the run wrote
    SyncedMarks synced_marks;
    std::vector<BookmarkRow> bookmark_rows;
    SyncExtras local_extras;
    RecordRows record_rows;
    if (auto r = locked(core, [&](core::Database& db) {
            // The new cache rows in one transaction of their own (they stay when a later step
            // fails), the reading in another, which sees one state of the library.
            written_from = sqlite3_total_changes64(db.raw());
            if (!pass.fresh.empty()) {
                core::WritingPhase phase(db);
                core::Transaction store(db);
                for (const auto& f : pass.fresh) store_fingerprint(db, f.book_id, f.size, f.mtime, f.fp);
                store.commit();
            }
            core::Transaction tx(db);
            state = build_local_books(books, load_sync_books(db), now);
            synced_marks = load_sync_marks(db);
            bookmark_rows = read_bookmark_rows(db);
            local_extras = collect_sync_extras(db, state.fp_by_book);
            record_rows = read_sync_record_rows(db);
            tx.commit();
        });
        !r)
        return std::unexpected(r.error());

    SyncResult result;
    result.at = now;
    auto skip = [&](std::string_view name, std::string_view why) {
        std::string line = fmt::format("{}: {}", name, why);
        app::log_warn(fmt::format("sync: passed over {}", util::path_text(dir / std::string(name))) + ": " +
                      std::string(why));
        result.skipped.push_back(std::move(line));
    };

    // The listing: an entry that cannot be read is passed over and the listing goes on; only
    // a folder that keeps failing ends it.
    std::vector<std::pair<std::string, std::uintmax_t>> peers;  // names with their sizes
    {
        const int list_fd = ::dup(dir_fd.fd);
        DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
        if (!listing) {
            const int e = errno;
            if (list_fd >= 0) ::close(list_fd);
            return std::unexpected(io_error(dir, e));
        }
        constexpr int k_max_failures = 8;  // in a row
        for (int failures = 0;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                if (errno == 0) break;
                skip(".", fmt::format("an entry could not be read ({})", platform::os_error_text(errno)));
                if (++failures == k_max_failures) break;
                continue;
            }
            failures = 0;
            const std::string name = entry->d_name;
            if (!is_peer_sync_file(util::file_name_text(fs::path(name)), device)) continue;
            struct stat st{};
            const bool sized = ::fstatat(dir_fd.fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
            peers.emplace_back(name, sized ? static_cast<std::uintmax_t>(st.st_size) : 0);
        }
        ::closedir(listing);
    }

    std::unordered_set<std::string_view> local_fps;
    for (const auto& [fp, ids] : state.books_by_fp) local_fps.insert(fp);
    PeerFileFilter filter;
    filter.contents = &local_fps;
    filter.latest = latest_stamp(now);
    filter.newest_version = kSyncFileVersion;
    filter.kinds = kRecordKinds;
    filter.tables = EXTRA_TABLES;
    filter.foreign_bytes = kForeignSyncBytes;

    // Files are read a few at a time alongside the work of this thread, and merged in the
    // order the folder gave them. Reading holds a file's bytes and what it keeps of them, so
    // large files are not read at once.
    constexpr std::size_t k_parallel_reads = 3;
    constexpr std::uintmax_t k_parallel_bytes = std::uintmax_t{64} << 20;
    using Read = std::future<PeerRead>;
    std::size_t next_peer = 0;
    auto start_reads = [&] {
        std::vector<Read> reads;
        std::uintmax_t bytes = 0;
        while (next_peer < peers.size() && reads.size() < k_parallel_reads) {
            const auto& [name, size] = peers[next_peer];
            if (!reads.empty() && (size > k_parallel_bytes || bytes + size > k_parallel_bytes)) break;
            bytes += size;
            ++next_peer;
            reads.push_back(std::async(std::launch::async | std::launch::deferred,
                                       [&, name = &name] { return read_peer(dir_fd.fd, dir, *name, filter); }));
        }
        return reads;
    };
    std::vector<Read> reads = start_reads();

    build_local_marks(std::move(bookmark_rows), state, std::move(synced_marks), now);
    LoadedRecords local = stamp_sync_records(std::move(record_rows), state.fp_by_book, now);

    RecordMap merged_records = std::move(local.local_records);
    SyncExtras merged_extras = local_extras;

    std::unordered_set<std::string> from_peers;
    ForeignBudget foreign;
    auto merge_one = [&](PeerRead read) {
        if (!read.file) {
            skip(read.name, read.file.error());
            return;
        }
        ++result.devices;
        merge_sync_file(state, *read.file);
        merge_records(merged_records, read.file->records, local_fps, from_peers, foreign);
        merge_sync_extras(merged_extras, read.file->extras,
                          [&](std::string_view table, std::string_view key, const nlohmann::json& row) {
                              return own_extras_row(table, row, local_fps) ||
                                     foreign.take(key.size() + compact_json_text(row).size());
                          });
    };
    for (; !reads.empty(); reads = start_reads())
        for (auto& read : reads) merge_one(read.get());

    // 11. Apply, in one transaction; what the records need is worked out before.
    const RecordPlan plan =
        plan_sync_records(merged_records, local.local_hashes, ApplyHints{&local.stored, &from_peers});
    bool wrote = false;
    if (auto r = locked(core, [&](core::Database& db) {
            core::WritingPhase phase(db);
            core::Transaction tx(db);
            std::uint64_t applied = static_cast<std::uint64_t>(apply_books_and_marks(db, books, state));
            applied += sync_extras(db, merged_extras, local_extras, state.books_by_fp);
            applied += apply_record_plan(db, plan, state.books_by_fp);
            store_merged_state(db, state);
            tx.commit();
            result.applied = applied;
            wrote = sqlite3_total_changes64(db.raw()) != written_from;
        });
        !r)
        return std::unexpected(r.error());
    // What the run wrote goes from the log into the database on a connection of its own, so that
    // commands go on using the database meanwhile; a failure leaves it to the next commit.
    if (wrote) {
        try {
            const auto file = core.with_db([](core::Database& db) { return core::database_file(db); });
            if (!file.empty()) core::checkpoint_file(file);
        } catch (const Failure& e) {
            app::log_warn(std::string("sync: checkpoint: ") + e.what());
        }
    }

    // 12-13. This device's file.
    SyncFile out;
    out.version = kSyncFileVersion;
    out.device = device;
    out.device_name = device_name();
    out.written_at = now;
    out.books = std::move(state.merged_books);
    out.marks = std::move(state.merged_marks);
    out.extras = std::move(merged_extras);
    for (auto it = merged_records.begin(); it != merged_records.end();) {
        if (it->second.deleted && it->second.updated_at <= now - kTombstoneExpiryMs) it = merged_records.erase(it);
        else ++it;
    }
    out.records = std::move(merged_records);
    auto bytes = write_sync_file(out);
    if (!bytes) return std::unexpected(bytes.error());
    // Other devices would refuse a larger file; the one written before stays.
    if (bytes->size() > kMaxSyncFileBytes)
        return std::unexpected(fmt::format("this device's sync file would be larger than the {} MiB other devices read",
                                           kMaxSyncFileBytes >> 20));

    const std::string tmp_name = device + std::string(kSyncTempSuffix);
    const std::string final_name = sync_file_name(device);
    if (auto w = write_fresh(dir_fd.fd, tmp_name, dir / tmp_name, *bytes); !w) return std::unexpected(w.error());
    if (::renameat(dir_fd.fd, tmp_name.c_str(), dir_fd.fd, final_name.c_str()) != 0)
        return std::unexpected(io_error(dir / final_name, errno));

    // 14.
    result.pushed = out.books.size() + out.marks.size() + out.records.size();
    result.device_name = std::move(out.device_name);
    return result;
}

}  // namespace orvel::connect::sync
