// Folder-tree watching on inotify. inotify watches single directories, so a tree is watched
// directory by directory, and directories that appear later are added when their creation
// (or their arrival by a move) is reported.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dir_watch.h"
#include "platform/platform.h"
#include "util/failure.h"

namespace orvel::platform {

namespace {

namespace fs = std::filesystem;

// Access events are not asked for. A rename inside the tree arrives as two events, IN_MOVED_FROM
// for the old name and IN_MOVED_TO for the new one.
constexpr std::uint32_t k_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether `p` is `dir` or lies below it, compared component-wise on normalised absolute paths.
bool is_within(const std::string& p, const std::string& dir) {
    // A matching prefix is not enough, as the next character must start a new component: "/lib2"
    // begins with "/lib", but its character at index 4 is "2", so it is outside. The root "/"
    // already ends with the separator and takes every absolute path.
    if (p.size() < dir.size() || p.compare(0, dir.size(), dir) != 0) return false;
    return p.size() == dir.size() || dir.ends_with('/') || p[dir.size()] == '/';
}

// Gives one spelling per path, so that the maps and is_within can compare plain text: "/a/./b/"
// becomes "/a/b", while "/" keeps its slash. The work is purely lexical, so a link and its target
// remain two different folders.
std::string normal_text(const fs::path& p) {
    std::string s = fs::absolute(p).lexically_normal().string();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
}

// Tests run in order and the first match wins. Both halves of a rename land here separately, as
// Remove for the old path and Create for the new one. IN_MOVE_SELF matches no group and ends as
// Other.
ChangeKind kind_of(std::uint32_t mask) {
    if (mask & IN_ACCESS) return ChangeKind::Access;
    if (mask & (IN_CREATE | IN_MOVED_TO)) return ChangeKind::Create;
    if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) return ChangeKind::Remove;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return ChangeKind::Modify;
    return ChangeKind::Other;
}

class InotifyWatcher final : public DirWatcher {
public:
    explicit InotifyWatcher(ChangeHandler handler) : handler_(std::move(handler)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) throw Failure(os_error_text(errno));
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            // The destructor does not run when a constructor throws, so the inotify descriptor is
            // closed by hand, and errno is saved first because close may change it.
            int e = errno;
            ::close(fd_);
            throw Failure(os_error_text(e));
        }
        // Started last, because run() uses both descriptors and the maps at once.
        thread_ = std::thread([this] { run(); });
    }

    // The write to wake_ ends the endless poll in run(). The join must come before the closes, or
    // the thread could still use a closed descriptor. The handler must not destroy the watcher,
    // since the thread would then join itself.
    ~InotifyWatcher() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::close(wake_);
    }

    void watch_recursive(const fs::path& folder) override {
        std::error_code ec;
        auto st = fs::status(folder, ec);
        if (ec) throw Failure(os_error_text(ec));
        if (!fs::is_directory(st)) throw Failure("not a folder");
        std::string root = normal_text(folder);
        // Held until the root is recorded, so the event thread cannot look at the maps while the
        // tree is only half entered.
        std::lock_guard lock(mu_);
        if (int err = add_tree_locked(root, true)) throw Failure(os_error_text(err));
        // Recorded only once the top folder is watched, so a failed call leaves no root behind.
        roots_.insert(root);
    }

    void unwatch(const fs::path& folder) override {
        std::string root = normal_text(folder);
        std::lock_guard lock(mu_);
        if (!roots_.erase(root)) throw Failure("folder is not watched: " + root);
        // The root is already gone from roots_, so root_of_locked now answers only for other
        // roots. With "/a" and "/a/b" both watched, dropping "/a" keeps the watches from "/a/b"
        // down, and dropping "/a/b" removes none.
        for (auto it = wds_.begin(); it != wds_.end();) {
            if (is_within(it->second, root) && !root_of_locked(it->second)) {
                ::inotify_rm_watch(fd_, it->first);
                dirs_.erase(it->second);
                it = wds_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<fs::path> watched() const override {
        std::lock_guard lock(mu_);
        return {roots_.begin(), roots_.end()};
    }

private:
    // The longest watched folder that contains `dir`, or null.
    const std::string* root_of_locked(const std::string& dir) const {
        // With roots "/a" and "/a/b", the folder "/a/b/c" belongs to "/a/b". The pointer leads
        // into roots_, so it is good only while the lock is held and that root stays.
        const std::string* best = nullptr;
        for (const auto& r : roots_)
            if (is_within(dir, r) && (!best || r.size() > best->size())) best = &r;
        return best;
    }

    // Watches `top` and its subdirectories; links are not followed below `top`, and folders
    // whose names begin with "." are left out (their changes never matter to the library).
    // Answers the error number when `top` itself cannot be watched, else 0.
    int add_tree_locked(const std::string& top, bool follow_top) {
        std::vector<std::string> stack{top};
        bool first = true;
        while (!stack.empty()) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            std::uint32_t mask = k_mask | IN_ONLYDIR | ((first && follow_top) ? 0 : IN_DONT_FOLLOW);
            int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
            // The watch is placed before the folder is listed. A subdirectory made in between is
            // then either found by the listing or reported as an event, and if both happen the
            // second add gets the same wd back.
            if (wd < 0) {
                if (first) return errno;
                // A subdirectory that has vanished or cannot be watched is skipped with everything
                // below it; the rest of the tree goes on.
                continue;
            }
            first = false;
            // inotify answers the same wd for a directory it already watches, even under another
            // path, so the old path is taken out before the new one is stored.
            auto old = wds_.find(wd);
            if (old != wds_.end()) dirs_.erase(old->second);
            wds_[wd] = dir;
            dirs_[dir] = wd;
            std::error_code ec;
            fs::directory_iterator it(dir, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                auto name = it->path().filename().string();
                if (name.starts_with('.')) continue;
                std::error_code sec;
                if (it->symlink_status(sec).type() == fs::file_type::directory && !sec)
                    stack.push_back(dir + "/" + name);
            }
        }
        return 0;
    }

    // A watch follows the directory itself, not its name. Without this, a folder moved away would
    // go on reporting changes under its old path. If it lands elsewhere in a watched tree,
    // IN_MOVED_TO adds it again.
    void drop_tree_locked(const std::string& top) {
        for (auto it = wds_.begin(); it != wds_.end();) {
            if (is_within(it->second, top)) {
                ::inotify_rm_watch(fd_, it->first);
                dirs_.erase(it->second);
                it = wds_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        set_thread_name("dir-watch");
        alignas(inotify_event) char buf[65536];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                deliver({ChangeNotice{true, os_error_text(errno), ChangeKind::Other, {}, {}}});
                return;
            }
            // Checked before the inotify descriptor, so shutdown wins over events still waiting.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                deliver({ChangeNotice{true, os_error_text(errno), ChangeKind::Other, {}, {}}});
                continue;
            }
            std::vector<ChangeNotice> out;
            {
                // The lock covers only the decoding. It is released before deliver, so the handler
                // may call watch_recursive, unwatch or watched without deadlock.
                std::lock_guard lock(mu_);
                for (ssize_t off = 0; off < n;) {
                    auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                    // Events vary in size: len counts the name with its zero padding, so a 16-byte
                    // header with len 16 moves the offset by 32.
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    handle_locked(*ev, out);
                }
            }
            deliver(out);
        }
    }

    void handle_locked(const inotify_event& ev, std::vector<ChangeNotice>& out) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost: report every watched folder as changed so it is scanned again.
            for (const auto& r : roots_) out.push_back({false, {}, ChangeKind::Other, {fs::path(r)}, fs::path(r)});
            return;
        }
        // The kernel sends this once a watch is gone, whether by inotify_rm_watch or because the
        // directory was deleted. After our own removals the entry is already erased and nothing is
        // found.
        if (ev.mask & IN_IGNORED) {
            auto it = wds_.find(ev.wd);
            if (it != wds_.end()) {
                dirs_.erase(it->second);
                wds_.erase(it);
            }
            return;
        }
        auto it = wds_.find(ev.wd);
        // Events queued before a watch was dropped can still arrive; their wd is no longer known.
        if (it == wds_.end()) return;
        // A copy, because drop_tree_locked and add_tree_locked below may erase or change the map
        // entry.
        std::string dir = it->second;
        // No name means the event is about the watched directory itself. The padding zeros end the
        // string.
        std::string name = ev.len ? std::string(ev.name) : std::string();
        std::string full = name.empty() ? dir : dir + "/" + name;
        if (ev.mask & IN_ISDIR) {
            if (ev.mask & IN_MOVED_FROM) drop_tree_locked(full);
            // A new folder with a leading "." gets no watch, yet its own creation is still
            // reported below.
            if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !name.starts_with('.')) add_tree_locked(full, false);
        }
        const std::string* root = root_of_locked(full);
        if (!root) return;
        out.push_back({false, {}, kind_of(ev.mask), {fs::path(full)}, fs::path(*root)});
    }

    // Runs on the watcher thread, so the handler must do its own locking, and an exception leaving
    // it would end the program.
    void deliver(const std::vector<ChangeNotice>& notices) {
        for (const auto& n : notices) handler_(n);
    }

    ChangeHandler handler_;
    int fd_ = -1;
    int wake_ = -1;
    // Guards roots_, wds_ and dirs_, which callers and the watcher thread share. Methods ending in
    // _locked expect it to be held already.
    mutable std::mutex mu_;
    std::set<std::string> roots_;
    std::map<int, std::string> wds_;
    std::map<std::string, int> dirs_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DirWatcher> create_dir_watcher(ChangeHandler handler) {
    return std::make_unique<InotifyWatcher>(std::move(handler));
}

}  // namespace orvel::platform
