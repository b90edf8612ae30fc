// The walk of one library folder: which files and image folders are candidate books.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "platform/platform.h"
#include "library/scan/scan.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library::scan {

namespace fs = std::filesystem;

namespace {

// Both parts are added as nanoseconds, so tv_sec 1 with tv_nsec 500000000 gives 1.5 s after the
// Unix epoch; from_sys then shifts that to the file clock's own epoch.
fs::file_time_type to_file_time(const struct timespec& ts) {
    auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(ts.tv_sec) +
                                                                std::chrono::nanoseconds(ts.tv_nsec));
    return std::chrono::file_clock::from_sys(sys);
}

fs::file_type type_of(mode_t m) {
    if (S_ISREG(m)) return fs::file_type::regular;
    if (S_ISDIR(m)) return fs::file_type::directory;
    if (S_ISLNK(m)) return fs::file_type::symlink;
    // Sockets, pipes and devices end here, and the walk passes over them.
    return fs::file_type::unknown;
}

}  // namespace

std::error_code list_dir(const fs::path& dir, std::vector<DirEntry>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {errno, std::generic_category()};
    int dfd = ::dirfd(d);
    std::error_code result;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno) result = {errno, std::generic_category()};
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.path = dir / std::string(name);
        struct stat st{};
        // Not following links keeps a link's own type, so the walk neither enters nor collects it,
        // and a link cycle cannot trap it.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry is still handed on, so that the walk can record its path as unreadable.
            entry.stat_ok = false;
        } else {
            entry.type = type_of(st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.mtime = to_file_time(st.st_mtim);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return result;
}

WalkResult walk_library_folder(const fs::path& folder, const ListDir& lister, const std::vector<std::string>& skip_dirs,
                               const OnWalkedFile& on_file) {
    WalkResult r;
    auto found = [&](core::ScannedFile f) {
        // The callback runs before the move below, which would leave it an emptied record.
        if (on_file) on_file(f);
        r.files.push_back(std::move(f));
    };
    std::set<std::string> skip(skip_dirs.begin(), skip_dirs.end());

    struct Frame {
        std::vector<DirEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](const fs::path& dir) {
        Frame f;
        // A failed listing still gets its frame, so entries read before the break are walked.
        if (lister(dir, f.entries)) r.unreadable.push_back(util::path_text(dir));
        stack.push_back(std::move(f));
    };

    if (auto comic = core::classify_image_folder(folder)) found(std::move(*comic));
    enter(folder);
    while (!stack.empty()) {
        Frame& top = stack.back();
        // This directory is used up; its parent goes on from its own `next`.
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Moved out of the frame, since entering a subdirectory may reallocate the stack while the
        // entry is still in use.
        DirEntry e = std::move(top.entries[top.next++]);
        // Tested before stat_ok, so a hidden entry is never recorded as unreadable. The root
        // folder itself is not tested.
        if (util::path_text(e.path.filename()).starts_with('.')) continue;
        if (!e.stat_ok) {
            r.unreadable.push_back(util::path_text(e.path));
            continue;
        }
        if (e.type == fs::file_type::directory) {
            // A registered library folder inside this one is scanned as its own folder.
            if (skip.contains(util::path_text(e.path))) continue;
            // An image folder is also entered, so books and folders inside it are found too.
            if (auto comic = core::classify_image_folder(e.path)) found(std::move(*comic));
            enter(e.path);  // invalidates `top`
        } else if (e.type == fs::file_type::regular) {
            if (auto f = core::classify_book_file(e.path, e.size, e.mtime)) found(std::move(*f));
        }
    }
    return r;
}

}  // namespace orvel::library::scan
