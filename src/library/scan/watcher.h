#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_watch.h"

namespace orvel::core {
class Core;
}

namespace orvel::library::scan {

// The paths of one notification that survived the filter, in the order reported.
using PathBatch = std::vector<std::string>;

enum class RecvStatus { Batch, Timeout, Closed };

// Where the debounce thread takes its batches from.
class BatchSource {
public:
    virtual ~BatchSource() = default;
    // Waits without limit.
    virtual RecvStatus recv(PathBatch& out) = 0;
    // Waits at most `limit`, measured on the monotonic clock from the call.
    virtual RecvStatus recv_for(std::chrono::nanoseconds limit, PathBatch& out) = 0;
};

// The unbounded path-batch channel between the watch-event filter and the debounce thread.
class PathBatchChannel final : public BatchSource {
public:
    // False when the channel is closed.
    bool send(PathBatch batch);
    // Ends the receiver once the queued batches are taken.
    void close();
    RecvStatus recv(PathBatch& out) override;
    RecvStatus recv_for(std::chrono::nanoseconds limit, PathBatch& out) override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<PathBatch> queue_;
    bool closed_ = false;
};

// The quiet period after the last notification of a burst.
constexpr std::chrono::nanoseconds k_quiet_period = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

// Whether `path` is the folder or lies inside it; names are compared exactly (letter case
// matters) and both "/" and "\" separate components.
bool path_is_under(std::string_view path, std::string_view folder);

// The paths of a notification that can matter to the library: not a watcher error, not a
// mere access, not a file still being written (".part"), and no component below the watched
// folder whose name begins with "." (the watched folder itself may lie under such a folder).
PathBatch filter_paths(const platform::ChangeNotice& notice);

// The watcher's event handler: sends the surviving paths as one batch. Never blocks.
void filter_watch_event(const platform::ChangeNotice& notice, PathBatchChannel& channel);

// Collects one burst: waits without limit for a first batch, then appends batches until no
// batch arrived for `quiet`. Nothing when the channel closed before a first batch.
std::optional<PathBatch> collect_burst(BatchSource& source, std::chrono::nanoseconds quiet = k_quiet_period);

// The library folders touched by the paths (each once), from the registered folders.
std::vector<std::string> affected_folders(const std::vector<std::string>& folders, const PathBatch& paths);

// One pass over a collected burst: rescans the affected folders. True when a scan changed
// something.
bool run_watch_pass(core::Core& core, const PathBatch& paths);

// The debounce thread: returns only when the source is closed. `on_changed` is called after
// every pass that changed the library (the real loop emits library://changed there).
void watch_library_loop(BatchSource& source, core::Core& core, std::chrono::nanoseconds quiet,
                        const std::function<void()>& on_changed);
void watch_library_loop(BatchSource& source, core::Core& core);

// The shared handle to the watcher: a lock around a possibly absent watcher.
class FolderWatcher {
public:
    // Runs f with the watcher, when one exists; answers whether one existed. Failures of f
    // are swallowed: a folder that cannot be watched or unwatched never fails its caller.
    bool with(const std::function<void(platform::DirWatcher&)>& f);
    void set(std::unique_ptr<platform::DirWatcher> w);
    // Takes the watcher out (tests, shutdown).
    std::unique_ptr<platform::DirWatcher> take();

private:
    std::mutex mu_;
    std::unique_ptr<platform::DirWatcher> watcher_;
};

// The process-wide watcher handle the folder commands use.
FolderWatcher& folder_watcher();

// Watches a folder recursively through the shared handle, ignoring failures.
void watch_folder(const std::string& folder);
// Stops watching a folder through the shared handle, ignoring failures.
void unwatch_folder(const std::string& folder);

// Setup: creates the watcher (its handler feeding a new channel), starts the debounce thread
// and watches every registered library folder. Without a watcher, nothing is watched.
void start_folder_watcher(const std::shared_ptr<core::Core>& core);

// The one-off start-up scan: rescans every folder, logs the outcome, emits
// library://changed when something changed.
void startup_scan_thread(core::Core& core);
// The same, as the setup step's hook (which runs it on a thread of its own).
void run_startup_scan(const std::shared_ptr<core::Core>& core);
// Starts startup_scan_thread on a detached thread of its own.
void start_startup_scan(const std::shared_ptr<core::Core>& core);

}  // namespace orvel::library::scan
