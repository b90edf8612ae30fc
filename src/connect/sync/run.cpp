#include "connect/sync/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/i18n.h"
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

// Writes the whole text to a fresh file: whatever lay under the name before (a link another
// program put there included) is removed first, so the write lands in the sync folder.
std::expected<void, std::string> write_fresh(const fs::path& path, std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(path, errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io_error(path, errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(io_error(path, e));
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return std::unexpected(io_error(path, errno));
    return {};
}

void merge_records(RecordMap& merged, const RecordMap& other, const std::unordered_set<std::string_view>& local_fps,
                   std::unordered_set<std::string>& from_peers) {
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
        if (at == merged.end() || at->first != key) {
            at = merged.emplace_hint(at, key, rec);
            from_peers.insert(key);
            continue;
        }
        Rec& h = at->second;
        if (h.updated_at < rec.updated_at || (h.updated_at == rec.updated_at && rec.deleted && !h.deleted)) {
            h = rec;
            from_peers.insert(key);
        }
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
    {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return std::unexpected(io_error(dir, ec));
    }

    // 3. Device id, books and fingerprint cache.
    std::string device;
    std::vector<CatalogueBook> rows;
    FingerprintCache cache;
    std::string id_error;
    if (auto r = locked(core, [&](core::Database& db) {
            auto id = device_id(db);
            if (!id) {
                id_error = id.error();
                return;
            }
            device = std::move(*id);
            rows = load_visible_books(db);
            cache = load_fingerprint_cache(db);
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
    SyncedMarks synced_marks;
    std::vector<BookmarkRow> bookmark_rows;
    SyncExtras local_extras;
    RecordRows record_rows;
    if (auto r = locked(core, [&](core::Database& db) {
            for (const auto& f : pass.fresh) store_fingerprint(db, f.book_id, f.size, f.mtime, f.fp);
            state = build_local_books(books, load_sync_books(db), now);
            synced_marks = load_sync_marks(db);
            bookmark_rows = read_bookmark_rows(db);
            local_extras = collect_sync_extras(db, state.fp_by_book);
            record_rows = read_sync_record_rows(db);
        });
        !r)
        return std::unexpected(r.error());

    std::vector<std::pair<fs::path, std::uintmax_t>> peers;  // with their sizes
    {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(io_error(dir, ec));
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            if (!is_peer_sync_file(util::file_name_text(it->path()), device)) continue;
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(it->path(), size_ec);
            peers.emplace_back(it->path(), size_ec ? 0 : size);
        }
    }
    // Files are parsed a few at a time alongside the work of this thread, and merged in the
    // order the folder gave them. A parse holds several times its file, so large files are
    // not parsed at once.
    constexpr std::size_t k_parallel_reads = 3;
    constexpr std::uintmax_t k_parallel_bytes = std::uintmax_t{64} << 20;
    using Read = std::future<std::expected<SyncFile, std::string>>;
    std::size_t next_peer = 0;
    auto start_reads = [&peers, &next_peer] {
        std::vector<Read> reads;
        std::uintmax_t bytes = 0;
        while (next_peer < peers.size() && reads.size() < k_parallel_reads) {
            const auto& [path, size] = peers[next_peer];
            if (!reads.empty() && (size > k_parallel_bytes || bytes + size > k_parallel_bytes)) break;
            bytes += size;
            ++next_peer;
            reads.push_back(std::async(std::launch::async | std::launch::deferred, [&path] { return read_sync_file(path); }));
        }
        return reads;
    };
    std::vector<Read> reads = start_reads();

    build_local_marks(std::move(bookmark_rows), state, std::move(synced_marks), now);
    LoadedRecords local = stamp_sync_records(std::move(record_rows), state.fp_by_book, now);

    RecordMap merged_records = std::move(local.local_records);
    SyncExtras merged_extras = local_extras;
    std::unordered_set<std::string_view> local_fps;
    for (const auto& [fp, ids] : state.books_by_fp) local_fps.insert(fp);

    std::unordered_set<std::string> from_peers;
    SyncResult result;
    result.at = now;
    for (; !reads.empty(); reads = start_reads()) {
        for (auto& read : reads) {
            auto file = read.get();
            if (!file) continue;
            ++result.devices;
            merge_sync_file(state, *file);
            merge_records(merged_records, file->records, local_fps, from_peers);
            merge_sync_extras(merged_extras, file->extras);
        }
    }

    // 11. Apply, in one transaction; what the records need is worked out before.
    const RecordPlan plan =
        plan_sync_records(merged_records, local.local_hashes, ApplyHints{&local.stored, &from_peers});
    if (auto r = locked(core, [&](core::Database& db) {
            core::Transaction tx(db);
            std::uint64_t applied = static_cast<std::uint64_t>(apply_books_and_marks(db, books, state));
            applied += sync_extras(db, merged_extras, local_extras, state.books_by_fp);
            applied += apply_record_plan(db, plan, state.books_by_fp);
            store_merged_state(db, state);
            tx.commit();
            result.applied = applied;
        });
        !r)
        return std::unexpected(r.error());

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

    const fs::path tmp = dir / (device + std::string(kSyncTempSuffix));
    const fs::path final_path = dir / sync_file_name(device);
    if (auto w = write_fresh(tmp, *bytes); !w) return std::unexpected(w.error());
    {
        std::error_code ec;
        fs::rename(tmp, final_path, ec);
        if (ec) return std::unexpected(io_error(final_path, ec));
    }

    // 14.
    result.pushed = out.books.size() + out.marks.size() + out.records.size();
    result.device_name = std::move(out.device_name);
    return result;
}

}  // namespace orvel::connect::sync
