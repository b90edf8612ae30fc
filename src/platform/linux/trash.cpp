#include "platform/trash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/platform.h"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

// Names tried in one trash folder before giving up.
constexpr int k_max_name_tries = 10000;

std::string err_text(int e) { return os_error_text(e); }

bool is_real_dir(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode); }

// A folder of the user's own, created 0700 when missing; a link or someone else's folder fails.
bool own_dir(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::lstat(p.c_str(), &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool ensure_trash_layout(const fs::path& trash) {
    return own_dir(trash) && own_dir(trash / "files") && own_dir(trash / "info");
}

// The mount point holding `dir`: the last ancestor on the same device.
fs::path mount_point(fs::path dir, dev_t dev) {
    while (dir.has_parent_path() && dir.parent_path() != dir) {
        struct stat st{};
        if (::stat(dir.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
        dir = dir.parent_path();
    }
    return dir;
}

// Percent-encodes everything but unreserved characters and "/", as the trashinfo Path wants.
std::string escape_path(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string deletion_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// "name", then "name.2", "name.3"... keeping a file's extension last: "book.2.epub".
std::string candidate(const std::string& name, int n) {
    if (n == 1) return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return fmt::format("{}.{}", name, n);
    return fmt::format("{}.{}{}", name.substr(0, dot), n, name.substr(dot));
}

bool write_fully(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Places `item` into `trash` with the Path text `recorded`.
std::optional<std::string> move_into(const fs::path& item, const fs::path& trash, const std::string& recorded) {
    if (!ensure_trash_layout(trash)) return err_text(errno ? errno : EACCES);
    const std::string name = item.filename().string();
    const std::string info = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escape_path(recorded), deletion_date());
    for (int n = 1; n <= k_max_name_tries; ++n) {
        const std::string base = candidate(name, n);
        const fs::path info_path = trash / "info" / (base + ".trashinfo");
        const fs::path target = trash / "files" / base;
        const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return err_text(errno);
        }
        const bool written = write_fully(fd, info);
        const int write_err = errno;
        if (::close(fd) != 0 || !written) {
            const int e = written ? errno : write_err;
            ::unlink(info_path.c_str());
            return err_text(e);
        }
        // Never replace what is already in the trash under this name.
        if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            struct stat st{};
            if (::lstat(target.c_str(), &st) == 0) e = EEXIST;
            else if (::rename(item.c_str(), target.c_str()) == 0) return std::nullopt;
            else e = errno;
        }
        ::unlink(info_path.c_str());
        if (e == EEXIST || e == ENOTEMPTY) continue;
        return err_text(e);
    }
    return err_text(EEXIST);
}

}  // namespace

std::optional<fs::path> home_trash_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Trash";
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local/share/Trash";
    return std::nullopt;
}

std::optional<fs::path> topdir_trash_folder(const fs::path& topdir, unsigned uid) {
    const std::string uid_text = std::to_string(uid);
    struct stat st{};
    // $topdir/.Trash counts only as a real folder with the sticky bit; a link is never followed.
    if (is_real_dir(topdir / ".Trash", st) && (st.st_mode & S_ISVTX)) {
        const fs::path user = topdir / ".Trash" / uid_text;
        if (ensure_trash_layout(user)) return user;
    }
    const fs::path own = topdir / (".Trash-" + uid_text);
    if (ensure_trash_layout(own)) return own;
    return std::nullopt;
}

std::optional<std::string> move_to_trash(const fs::path& path) {
    auto home = home_trash_folder();
    if (!home) return std::string("no home folder for the trash");
    return move_to_trash(path, *home);
}

std::optional<std::string> move_to_trash(const fs::path& path, const fs::path& home_trash) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return os_error_text(ec);
    // The folder is resolved, the item itself is not: a link goes to the trash as a link.
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec) return os_error_text(ec);
    const fs::path item = folder / absolute.filename();
    if (absolute.filename().empty() || item == folder) return err_text(EINVAL);
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0) return err_text(errno);

    // The home trash serves its own device, even while it does not exist yet.
    fs::path probe = home_trash;
    struct stat home_st{};
    while (::stat(probe.c_str(), &home_st) != 0 && probe.has_parent_path() && probe.parent_path() != probe)
        probe = probe.parent_path();
    if (home_st.st_dev == st.st_dev) {
        fs::create_directories(home_trash, ec);
        if (ec) return os_error_text(ec);
        return move_into(item, home_trash, item.string());
    }

    struct stat folder_st{};
    if (::stat(folder.c_str(), &folder_st) != 0) return err_text(errno);
    const fs::path top = mount_point(folder, folder_st.st_dev);
    auto trash = topdir_trash_folder(top, ::getuid());
    if (!trash) return err_text(EACCES);
    return move_into(item, *trash, item.lexically_relative(top).string());
}

}  // namespace orvel::platform
