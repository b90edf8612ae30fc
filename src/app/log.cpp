/*
 * Formats log entries and appends them to a file that rotates by size. log_line builds the whole
 * entry first, then passes it to the installed writer, whose mutex keeps entries from different
 * threads apart. The constructor opens nothing: until open_log_file has succeeded, entries are
 * dropped.
 */
#include "app/log.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/paths.h"

namespace orvel::app {

namespace fs = std::filesystem;

struct Logger::State {
    mutable std::mutex mu;
    int fd = -1;
    std::uint64_t size = 0;
};

Logger::Logger(fs::path folder) : folder_(std::move(folder)), st_(std::make_unique<State>()) {}

Logger::~Logger() {
    if (st_->fd >= 0) ::close(st_->fd);
}

fs::path log_file_path(const fs::path& folder, int generation) {
    if (generation == 0) return folder / "orvel.log";
    return folder / fmt::format("orvel.{}.log", generation);
}

// Takes no lock itself, because write_entry reaches it through rotate_log with the mutex already
// held and that mutex is not recursive. The size starts from what the file already holds, so the
// limit counts across restarts.
void Logger::open_log_file() {
    int fd = ::open(log_file_path(folder_, 0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (st_->fd >= 0) ::close(st_->fd);
    st_->fd = fd;
    st_->size = 0;
    struct stat sb {};
    if (fd >= 0 && ::fstat(fd, &sb) == 0) st_->size = static_cast<std::uint64_t>(sb.st_size);
}

void Logger::rotate_log() {
    if (st_->fd >= 0) ::close(st_->fd);
    st_->fd = -1;
    // Oldest first: orvel.1.log replaces orvel.2.log, then orvel.log becomes orvel.1.log; the
    // other order would overwrite orvel.1.log before it had moved. If the last rename fails, the
    // old file is reopened at its full size and the next entry tries again.
    for (int n = 2; n >= 1; --n) {
        std::error_code ec;
        auto from = log_file_path(folder_, n - 1);
        if (fs::exists(from, ec)) fs::rename(from, log_file_path(folder_, n), ec);
    }
    open_log_file();
}

void Logger::write_entry(std::string_view entry) {
    std::lock_guard lock(st_->mu);
    // Checked before writing, so an entry is never split between files and a file may pass the
    // limit by its last entry.
    if (st_->size > k_log_rotate_bytes) rotate_log();
    if (st_->fd < 0) return;
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        ssize_t n = ::write(st_->fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the entry is lost; size stays
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    st_->size += entry.size();
}

std::uint64_t Logger::size() const {
    std::lock_guard lock(st_->mu);
    return st_->size;
}

bool Logger::has_file() const {
    std::lock_guard lock(st_->mu);
    return st_->fd >= 0;
}

std::int64_t now_unix_ms() { return static_cast<std::int64_t>(util::now_ms()); }

std::string format_log_entry(std::int64_t unix_ms, std::string_view level, std::string_view message) {
    // A negative time would give a negative millisecond remainder and break the fixed-width date.
    if (unix_ms < 0) unix_ms = 0;
    std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z {:<5} ", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                  static_cast<int>(unix_ms % 1000), level);
    out.reserve(out.size() + message.size() + 1);
    // Time 1500, level INFO and message "a\nb" give "1970-01-01 00:00:01.500Z INFO  a", then "
    // b" on its own line.
    for (char c : message) {
        out.push_back(c);
        if (c == '\n') out.append("    ");
    }
    out.push_back('\n');
    return out;
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

bool install_logger(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    // Only the first writer wins the exchange. It is never destroyed, which lets log_line use the
    // pointer without a lock.
    if (g_logger.compare_exchange_strong(expected, logger.get())) {
        logger.release();  // lives until the process ends
        return true;
    }
    return false;
}

Logger* installed_logger() { return g_logger.load(); }

void log_line(std::string_view level, std::string_view message) {
    std::string entry = format_log_entry(now_unix_ms(), level, message);
    if (Logger* l = g_logger.load()) l->write_entry(entry);
}

}  // namespace orvel::app
