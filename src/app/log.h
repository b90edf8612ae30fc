#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvel::app {

constexpr std::uint64_t k_log_rotate_bytes = 2'097'152;

// The process-wide log writer: orvel.log in the logs folder, rotated to orvel.1.log and
// orvel.2.log once it grows past 2 MiB.
class Logger {
public:
    explicit Logger(std::filesystem::path folder);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void open_log_file();
    void rotate_log();
    void write_entry(std::string_view entry);
    std::uint64_t size() const;
    bool has_file() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct State;
    std::filesystem::path folder_;
    std::unique_ptr<State> st_;
};

std::filesystem::path log_file_path(const std::filesystem::path& folder, int generation);

// The entry as written: date, level padded to five, message with continuation lines indented.
std::string format_log_entry(std::int64_t unix_ms, std::string_view level, std::string_view message);

// Installs the process-wide writer; false (and the writer is dropped) when one is installed already.
bool install_logger(std::unique_ptr<Logger> logger);
Logger* installed_logger();

// Appends one entry; does nothing before a writer is installed and never fails.
void log_line(std::string_view level, std::string_view message);
inline void log_info(std::string_view m) { log_line("INFO", m); }
inline void log_warn(std::string_view m) { log_line("WARN", m); }
inline void log_error(std::string_view m) { log_line("ERROR", m); }

// util::now_ms as the signed count the database columns and log entries hold.
std::int64_t now_unix_ms();

}  // namespace orvel::app
