// Reading another device's file from the shared folder. The folder is written by whatever
// the user's cloud-drive client puts there, so the size is bounded before anything is held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "connect/sync/sync_file.h"
#include "platform/platform.h"

namespace orvel::connect::sync {

namespace {

std::string too_large(const std::filesystem::path& path) {
    return fmt::format("{}: larger than the {} MiB a sync file may hold", path.string(), kMaxSyncFileBytes >> 20);
}

std::string os_error(const std::filesystem::path& path) {
    return fmt::format("{}: {}", path.string(), platform::os_error_text(errno));
}

}  // namespace

namespace {

// The whole content of a regular file opened at `fd`, bounded while it is read.
std::expected<std::string, std::string> read_bounded(int fd, const std::filesystem::path& path) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSyncFileBytes) return std::unexpected(too_large(path));

    // The file may still grow while it is read (a copy arriving), so the bound holds for what
    // is read, not only for the size seen first.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > kMaxSyncFileBytes) return std::unexpected(too_large(path));
            bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, kMaxSyncFileBytes + 1));
        }
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(path));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got > kMaxSyncFileBytes) return std::unexpected(too_large(path));
    bytes.resize(got);
    return bytes;
}

// O_NONBLOCK keeps an open of a FIFO from waiting for a writer; what was opened is checked
// before a byte is read.
constexpr int k_open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

std::expected<SyncFile, std::string> read_sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), k_open_flags);
    if (fd < 0) return std::unexpected(os_error(path));
    auto bytes = read_bounded(fd, path);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_sync_file(*bytes);
}

std::expected<SyncFile, std::string> read_sync_file(int dir_fd, const std::string& name,
                                                    const std::filesystem::path& shown, const PeerFileFilter& filter) {
    const int fd = ::openat(dir_fd, name.c_str(), k_open_flags);
    if (fd < 0) return std::unexpected(os_error(shown));
    auto bytes = read_bounded(fd, shown);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_sync_file(*bytes, filter);
}

}  // namespace orvel::connect::sync
