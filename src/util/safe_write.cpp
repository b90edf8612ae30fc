/*
 * Writes bytes to a descriptor until none are left, and uses that to replace whole files through a
 * temporary one. Each later step runs only while done holds no error, so the first failure is the
 * one returned.
 */
#include "util/safe_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.h"

namespace orvel::util {

namespace fs = std::filesystem;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        // write may accept only part of the bytes; the view shrinks to what remains.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view bytes, FileSync sync) {
    if (!path.has_filename()) return std::unexpected(platform::os_error_text(EISDIR));
    // A new name of its own (O_EXCL): never a file or link someone else put there.
    const fs::path temp =
        path.parent_path() / fmt::format(".{}.{}.part", path.filename().native(), platform::random_hex(6));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    auto done = write_all(fd, bytes);
    // Flushing before the rename keeps the final name from pointing at data not yet on disk after
    // a crash.
    if (done && sync == FileSync::Flush && ::fsync(fd) != 0) done = std::unexpected(platform::os_error_text(errno));
    // Closed even after a failure, so the descriptor does not leak.
    if (::close(fd) != 0 && done) done = std::unexpected(platform::os_error_text(errno));
    if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = std::unexpected(platform::os_error_text(errno));
    if (!done) ::unlink(temp.c_str());
    return done;
}

}  // namespace orvel::util
