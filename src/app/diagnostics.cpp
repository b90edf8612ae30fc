/*
 * Collects a snapshot of the program's state for a problem report: versions, locale, library
 * counts, data folder and the end of the log. diagnostics clamps the requested line count with
 * diagnostics_line_limit and hands it to log_tail. Values that can't be read get a placeholder, so
 * a failed count or an unknown web view version doesn't cost the rest of the report.
 */
#include "app/diagnostics.h"

#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/args.h"
#include "app/data_dirs.h"
#include "app/i18n.h"
#include "app/shell_hooks.h"
#include "app/startup.h"
#include "core/core.h"
#include "platform/platform.h"
#include "library/scan/scan.h"
#include "util/unicode.h"

namespace orvel::app {

namespace fs = std::filesystem;

std::vector<std::string> log_tail(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::vector<char> buffer(8192);
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!util::is_valid_utf8(line)) break;
        // With a limit of 0 the size test below would hold for an empty deque, and pop_front on
        // that is undefined.
        if (limit == 0) continue;
        // Drops the oldest line before adding one, so memory stays bounded by the limit: with
        // limit 2, the lines a, b, c leave b, c.
        if (tail.size() == limit) tail.pop_front();
        tail.push_back(std::move(line));
    }
    return {std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end())};
}

std::size_t diagnostics_line_limit(std::optional<std::uint64_t> lines) {
    if (!lines) return 200;
    // The minimum is taken in 64 bits, before the cast, so a huge request can't wrap where size_t
    // is narrower. 5000 gives 2000, and 0 stays 0.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*lines, 2000));
}

CommandResult diagnostics(core::Core& core, const Args& args) {
    std::size_t limit = diagnostics_line_limit(args.opt_u64("lines"));

    // -1 means the count failed, which sets it apart from an empty library. Each query has its own
    // try, so one failing doesn't stop the other.
    std::int64_t books = -1;
    std::int64_t folders = 0;
    core.with_db([&](core::Database& db) {
        try {
            books = library::scan::count_visible_books(db);
        } catch (const std::exception&) {
            books = -1;
        }
        try {
            folders = static_cast<std::int64_t>(library::scan::list_folder_paths(db).size());
        } catch (const std::exception&) {
            folders = 0;
        }
    });

    fs::path log_file = core.folders().data / "logs" / "orvel.log";
    std::string os = platform::os_version_text().value_or(platform_description());
    std::string webview = "?";
    if (auto version = shell_hooks().webview_version) {
        std::string v = version();
        if (!v.empty()) webview = std::move(v);
    }

    nlohmann::ordered_json report;
    report["appVersion"] = k_version;
    report["os"] = os;
    report["webview"] = webview;
    report["locale"] = current_locale();
    report["books"] = books;
    report["folders"] = folders;
    report["dataDir"] = core.folders().data.string();
    report["portable"] = portable_dirs().has_value();
    report["logTail"] = log_tail(log_file, limit);
    return report;
}

}  // namespace orvel::app
