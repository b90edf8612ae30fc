#include "connect/sync/fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/blake3.h"
#include "util/parallel.h"
#include "util/unicode.h"

namespace orvel::connect::sync {

namespace {

constexpr std::size_t kDigits = 24;
constexpr std::size_t kParallelFrom = 64;
constexpr std::size_t kFingerprintThreads = 4;

std::string os_error(const std::filesystem::path& path) {
    return fmt::format("{}: {}", path.string(), platform::os_error_text(errno));
}

std::string finish(std::uint64_t size, const util::Blake3Hasher& hasher) {
    return fmt::format("{}-{}", size, hasher.finalize_hex(kDigits / 2));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to n bytes at offset; fewer only at the end of the file. -1 on an error.
ssize_t read_at(int fd, std::uint8_t* out, std::size_t n, off_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

std::expected<std::string, std::string> file_fingerprint(const std::filesystem::path& path) {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; what was opened is checked
    // before a byte is read, since the path may have been replaced after the first look.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(os_error(path));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a file or a folder", path.string()));

    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::array<std::uint8_t, kFingerprintWindow> buf;
    util::Blake3Hasher hasher;

    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFingerprintWindow));
    const ssize_t got = read_at(fd.get(), buf.data(), head, 0);
    if (got < 0) return std::unexpected(os_error(path));
    if (static_cast<std::size_t>(got) != head)
        return std::unexpected(fmt::format("{}: the file ended before its recorded size", path.string()));
    hasher.update(std::span<const std::uint8_t>(buf.data(), head));

    if (size > kFingerprintWindow) {
        // From 65,537 to 131,072 bytes the tail starts where the head ended, so all is hashed.
        const std::uint64_t from = std::max<std::uint64_t>(kFingerprintWindow, size - kFingerprintWindow);
        const ssize_t tail = read_at(fd.get(), buf.data(), kFingerprintWindow, static_cast<off_t>(from));
        if (tail < 0) return std::unexpected(os_error(path));
        hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(tail)));
    }
    return finish(size, hasher);
}

std::expected<std::string, std::string> folder_fingerprint(const std::filesystem::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(os_error(path));
    std::vector<std::pair<std::string, std::uint64_t>> files;
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st{};
        // Links count for nothing, whatever they point to; so do subfolders and entries that
        // cannot be looked at.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.emplace_back(util::to_valid_utf8(name), static_cast<std::uint64_t>(st.st_size));
    }
    ::closedir(dir);

    // Byte order of the names, so upper case sorts first on every system.
    std::sort(files.begin(), files.end());
    util::Blake3Hasher hasher;
    std::uint64_t total = 0;
    for (const auto& [name, len] : files) {
        total += len;
        std::array<std::uint8_t, 8> le;
        for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
        hasher.update(name);
        hasher.update(std::span<const std::uint8_t>(le));
    }
    return finish(total, hasher);
}

}  // namespace

std::expected<std::string, std::string> content_fingerprint(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(path));
    if (S_ISDIR(st.st_mode)) return folder_fingerprint(path);
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a file or a folder", path.string()));
    return file_fingerprint(path);
}

FingerprintPass fingerprint_books(const std::vector<FingerprintInput>& books, const FingerprintCache& cache) {
    FingerprintPass out;
    out.fps.resize(books.size());
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < books.size(); ++i) {
        const auto& b = books[i];
        if (auto it = cache.find(b.book_id);
            it != cache.end() && it->second.size == b.size && it->second.mtime == b.mtime)
            out.fps[i] = it->second.fp;
        else
            misses.push_back(i);
    }

    // A first sync of a large library hashes every book; the files are independent, so they
    // are read a few at a time. A routine run has few misses and stays on this thread.
    std::vector<std::expected<std::string, std::string>> computed(misses.size());
    std::atomic<std::size_t> next{0};
    const std::size_t parts = misses.size() < kParallelFrom ? 1 : util::parallel_parts(kFingerprintThreads);
    util::run_parallel(parts, [&](std::size_t) {
        for (std::size_t k; (k = next.fetch_add(1)) < misses.size();)
            computed[k] = content_fingerprint(books[misses[k]].path);
    });

    for (std::size_t k = 0; k < misses.size(); ++k) {
        if (!computed[k]) continue;  // the book leaves the run; nothing is cached for it
        const auto& b = books[misses[k]];
        out.fps[misses[k]] = *computed[k];
        out.fresh.push_back({b.book_id, b.size, b.mtime, std::move(*computed[k])});
    }
    return out;
}

}  // namespace orvel::connect::sync
