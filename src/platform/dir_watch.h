#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Change notifications for folder trees (the counterpart of directory-change notifications).
namespace orvel::platform {

enum class ChangeKind { Any, Access, Create, Modify, Remove, Other };

// One notification: either an error of the watcher, or a change of some kind to some paths.
// `root` is the watched folder the paths were reported under (the longest one when watched
// folders nest).
struct ChangeNotice {
    bool is_error = false;
    std::string error;
    ChangeKind kind = ChangeKind::Any;
    std::vector<std::filesystem::path> paths;
    std::filesystem::path root;
};

// Called on the watcher's own notification thread; it must not block.
using ChangeHandler = std::function<void(const ChangeNotice&)>;

class DirWatcher {
public:
    virtual ~DirWatcher() = default;
    // Watches the folder and everything below it; folders created later are watched as they
    // appear. Throws Failure when the folder is missing, not a folder or cannot be watched.
    virtual void watch_recursive(const std::filesystem::path& folder) = 0;
    // Stops watching a folder given to watch_recursive (a relative path is taken from the
    // current folder). Throws Failure when it is not watched.
    virtual void unwatch(const std::filesystem::path& folder) = 0;
    // The watched folders, in no particular order.
    virtual std::vector<std::filesystem::path> watched() const = 0;
};

// Starts a watcher with its notification thread; throws Failure when the system refuses.
std::unique_ptr<DirWatcher> create_dir_watcher(ChangeHandler handler);

}  // namespace orvel::platform
