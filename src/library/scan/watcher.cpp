/*
 * Turns file-change notices under the library folders into rescans, and runs the one-off scan at
 * start-up. The watcher's handler filters each notice and queues the surviving paths on a
 * PathBatchChannel. One detached thread takes them off, merges everything that arrives before a
 * quiet gap into one burst, maps the burst to registered folders and rescans those. The channel is
 * guarded by its own mutex, and the watcher sits behind a second lock in the process-wide
 * FolderWatcher, so folder commands can add or drop a folder from other threads. A failing folder
 * or pass is contained so that the loop goes on to the next burst.
 */
#include "library/scan/watcher.h"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/log.h"
#include "app/panic.h"
#include "core/core.h"
#include "exchange/calibre_link.h"
#include "app/events.h"
#include "library/scan/scan.h"
#include "library/list/library_query.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library::scan {

namespace fs = std::filesystem;

bool PathBatchChannel::send(PathBatch batch) {
    {
        std::lock_guard lock(mu_);
        // Checked under the same lock as the push, so no batch can enter the queue after close()
        // has set the flag.
        if (closed_) return false;
        queue_.push_back(std::move(batch));
    }
    cv_.notify_one();
    return true;
}

void PathBatchChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    // Wakes every waiter, since closing concerns all of them, while one new batch can serve only
    // one receiver.
    cv_.notify_all();
}

RecvStatus PathBatchChannel::recv(PathBatch& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    // The queue is looked at before the closed flag matters, so batches queued before close() are
    // still delivered; Closed comes only once the queue is empty.
    if (queue_.empty()) return RecvStatus::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return RecvStatus::Batch;
}

RecvStatus PathBatchChannel::recv_for(std::chrono::nanoseconds limit, PathBatch& out) {
    std::unique_lock lock(mu_);
    // The deadline is fixed once, so a spurious wake-up resumes the same wait instead of starting
    // a new one.
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; })) return RecvStatus::Timeout;
    if (queue_.empty()) return RecvStatus::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return RecvStatus::Batch;
}

bool path_is_under(std::string_view path, std::string_view folder) {
    // Names are compared byte for byte: on this platform Book and book are two files.
    std::string_view p = path, f = folder;
    // An empty folder is a prefix of every path and would otherwise claim them all.
    if (f.empty()) return false;
    if (p.size() < f.size() || p.compare(0, f.size(), f) != 0) return false;
    if (p.size() == f.size()) return true;
    // A folder that already ends in a separator, such as "/", has had its boundary matched by the
    // prefix comparison.
    if (f.ends_with('/') || f.ends_with('\\')) return true;
    // The next character must be a separator: "/books2/a.epub" starts with "/books", but the "2"
    // shows that it belongs to a sibling.
    char next = p[f.size()];
    return next == '/' || next == '\\';
}

namespace {

// Looks for a dot directly after a separator, so "/.cache/x" matches while the dot in "/vol.1/x"
// does not.
bool has_hidden_component(std::string_view text) {
    return text.find("/.") != std::string_view::npos || text.find("\\.") != std::string_view::npos;
}

}  // namespace

PathBatch filter_paths(const platform::ChangeNotice& notice) {
    PathBatch out;
    if (notice.is_error || notice.kind == platform::ChangeKind::Access) return out;
    std::string root = notice.root.empty() ? std::string() : util::path_text(notice.root);
    for (const auto& p : notice.paths) {
        std::string text = util::path_text(p);
        if (text.ends_with(".part")) continue;
        // Only components below the watched folder count: a library kept under a hidden
        // folder (~/.local/share/books) is still followed.
        std::string_view below = text;
        if (!root.empty() && text.starts_with(root)) below.remove_prefix(root.size());
        if (has_hidden_component(below)) continue;
        out.push_back(std::move(text));
    }
    return out;
}

void filter_watch_event(const platform::ChangeNotice& notice, PathBatchChannel& channel) {
    PathBatch batch = filter_paths(notice);
    // An empty batch is held back because receiving one would start a burst or prolong the quiet
    // wait of a running one.
    if (!batch.empty()) channel.send(std::move(batch));
}

std::optional<PathBatch> collect_burst(BatchSource& source, std::chrono::nanoseconds quiet) {
    PathBatch first;
    if (source.recv(first) != RecvStatus::Batch) return std::nullopt;
    PathBatch all = std::move(first);
    // Each batch restarts the quiet wait: with 1.5 s, batches at 0 s, 1 s and 2 s form one burst
    // that ends at 3.5 s. A close ends the burst as a timeout does; what was collected is still
    // returned, and the next call reports the end.
    for (;;) {
        PathBatch next;
        if (source.recv_for(quiet, next) != RecvStatus::Batch) break;
        all.insert(all.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    }
    return all;
}

// Folders come out in the order the paths first touch them. With nested registered folders, one
// path can yield both the outer and the inner one.
std::vector<std::string> affected_folders(const std::vector<std::string>& folders, const PathBatch& paths) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& p : paths)
        for (const auto& f : folders)
            if (!seen.contains(f) && path_is_under(p, f)) {
                seen.insert(f);
                out.push_back(f);
            }
    return out;
}

bool run_watch_pass(core::Core& core, const PathBatch& paths) {
    std::vector<std::string> folders;
    try {
        folders = core.with_db([](core::Database& db) { return list_folder_paths(db); });
    } catch (const Failure&) {
        // Without the folder list the paths cannot be mapped to anything, so this burst is given
        // up and reported as no change.
        return false;
    }
    bool changed = false;
    const auto touched = affected_folders(folders, paths);
    for (const auto& folder : touched) {
        // Caught per folder, so one failing scan does not keep the remaining folders from being
        // scanned.
        try {
            if (scan_folder(core, folder).changed != 0) changed = true;
        } catch (const Failure&) {
            // A folder that vanished keeps its books until a later scan or its removal.
        }
    }
    // The scans' commits left what they wrote in the log.
    if (changed) queue_scan_upkeep(core, false);
    // A linked calibre library among them brings its metadata and tags along.
    if (exchange::calibre_auto_sync(core, touched).changed()) changed = true;
    return changed;
}

void watch_library_loop(BatchSource& source, core::Core& core, std::chrono::nanoseconds quiet,
                        const std::function<void()>& on_changed) {
    for (;;) {
        auto burst = collect_burst(source, quiet);
        if (!burst) return;
        // Assigned only when the pass returns, so a pass that throws never leads to on_changed.
        bool changed = false;
        app::run_guarded([&] { changed = run_watch_pass(core, *burst); });
        if (changed) on_changed();
    }
}

void watch_library_loop(BatchSource& source, core::Core& core) {
    watch_library_loop(source, core, k_quiet_period, [] { app::emit_library_changed(); });
}

// The lock is held while f runs, which keeps set() and take() from removing the watcher under it.
// f must not call back into this object, as the mutex is not recursive. The answer is true even
// when f threw.
bool FolderWatcher::with(const std::function<void(platform::DirWatcher&)>& f) {
    std::lock_guard lock(mu_);
    if (!watcher_) return false;
    try {
        f(*watcher_);
    } catch (const std::exception&) {
    }
    return true;
}

void FolderWatcher::set(std::unique_ptr<platform::DirWatcher> w) {
    std::lock_guard lock(mu_);
    watcher_ = std::move(w);
}

std::unique_ptr<platform::DirWatcher> FolderWatcher::take() {
    std::lock_guard lock(mu_);
    // Moving out leaves the member null, so later calls of with() find no watcher and return
    // false.
    return std::move(watcher_);
}

FolderWatcher& folder_watcher() {
    static FolderWatcher w;
    return w;
}

void watch_folder(const std::string& folder) {
    folder_watcher().with([&](platform::DirWatcher& w) { w.watch_recursive(folder); });
}

void unwatch_folder(const std::string& folder) {
    folder_watcher().with([&](platform::DirWatcher& w) { w.unwatch(folder); });
}

void start_folder_watcher(const std::shared_ptr<core::Core>& core) {
    // The channel lives as long as the process: the watcher that feeds it is never dropped.
    auto channel = std::make_shared<PathBatchChannel>();
    std::unique_ptr<platform::DirWatcher> watcher;
    try {
        // The handler holds its own reference to the channel, so it can be called after this
        // function has returned.
        watcher = platform::create_dir_watcher(
            [channel](const platform::ChangeNotice& n) { filter_watch_event(n, *channel); });
    } catch (const std::exception&) {
        watcher.reset();
    }
    // The thread is detached, so it captures both shared pointers by value to keep the channel and
    // the core alive. It starts even when no watcher could be created; it then simply waits in
    // recv().
    std::thread([channel, core] { app::run_guarded([&] { watch_library_loop(*channel, *core); }); }).detach();

    std::vector<std::string> folders;
    try {
        folders = core->with_db([](core::Database& db) { return list_folder_paths(db); });
    } catch (const Failure&) {
    }
    if (watcher)
        for (const auto& f : folders) {
            // Caught per folder, so one that cannot be watched does not stop the others from being
            // registered.
            try {
                watcher->watch_recursive(f);
            } catch (const std::exception&) {
            }
        }
    // Handed over only after the registered folders were added; from here on watch_folder() and
    // unwatch_folder() reach this watcher. A null pointer is stored if creation failed, which
    // turns both into no-ops.
    folder_watcher().set(std::move(watcher));
}

void startup_scan_thread(core::Core& core) {
    auto start = std::chrono::steady_clock::now();
    ScanResult r;
    try {
        r = rescan_all_folders(core);
    } catch (const std::exception& e) {
        app::log_warn(std::string("startup scan failed: ") + e.what());
        // A failed scan ends here: no result line is logged and no change event is sent.
        return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    app::log_info(fmt::format("startup scan: {} books (+{} / -{}) in {} ms", r.total, r.added, r.removed, ms));
    if (r.changed != 0) {
        warm_library_list_soon(core);
        app::emit_library_changed();
    }
}

void run_startup_scan(const std::shared_ptr<core::Core>& core) { startup_scan_thread(*core); }

void start_startup_scan(const std::shared_ptr<core::Core>& core) {
    std::thread([core] { app::run_guarded([&] { startup_scan_thread(*core); }); }).detach();
}

}  // namespace orvel::library::scan
