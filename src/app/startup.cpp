/*
 * Builds the shared Core that the rest of the program runs on, each step relying on those before
 * it. Logging comes up early so that a later fatal error can be recorded, and a failure to create
 * the log folder alone is passed over. Required folders and the database end the process through
 * fatal_exit when they fail, so the code after them can count on both.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "app/data_dirs.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/panic.h"
#include "core/book_kind.h"
#include "core/core.h"
#include "core/schema.h"
#include "platform/platform.h"

namespace orvel::app {

namespace fs = std::filesystem;

std::string platform_description() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#else
    constexpr const char* arch = "unknown";
#endif
    return fmt::format("linux {}", arch);
}

void fatal_exit(const std::string& message) {
    // Logged first, so the cause is on record before the message box is attempted.
    log_error(fmt::format("fatal: {}", message));
    std::string text = translate("app.fatal") + "\n\n" + message;
    std::cerr << text << std::endl;
    platform::show_error_box(k_product_name, text);
    std::fflush(stdout);
    std::exit(1);
}

std::vector<std::string> launch_paths_from_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        // A path that begins with a dash is taken for an option; such a file can still be given as
        // ./-name.
        if (!a.empty() && a[0] == '-') continue;
        std::error_code ec;
        fs::path p(a);
        if (a.empty()) continue;
        if (fs::is_directory(p, ec)) {
            out.push_back(a);
            continue;
        }
        if (!fs::is_regular_file(p, ec)) continue;
        std::string name = p.filename().string();
        auto dot = name.rfind('.');
        // A leading dot is not an extension, so ".cbz" is skipped, while "Book.v2.CBZ" goes on as
        // "cbz".
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (core::format_for_extension(ext)) out.push_back(a);
    }
    return out;
}

namespace {

void create_dir_or_fatal(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) fatal_exit(fmt::format("failed to create {}: {}", p.string(), platform::os_error_text(ec)));
}

}  // namespace

std::shared_ptr<core::Core> start_backend(const std::vector<std::string>& args) {
    // 1. Folders.
    DataDirs dirs = data_dirs();

    // 2-3. The log and the panic hook, before anything whose failure is fatal.
    fs::path logs = dirs.data / "logs";
    {
        // The error is dropped because no log exists yet; a data folder that cannot be made is
        // caught by the fatal check below.
        std::error_code ec;
        fs::create_directories(logs, ec);
    }
    auto logger = std::make_unique<Logger>(logs);
    logger->open_log_file();
    // Rotation is settled before the logger is installed, so it precedes the start line.
    if (logger->size() > k_log_rotate_bytes) logger->rotate_log();
    if (install_logger(std::move(logger))) {
        install_panic_hook();
        log_info(fmt::format("{} {} starting ({})", k_product_name, k_version, platform_description()));
    }

    // 4-5. Folders that must exist.
    create_dir_or_fatal(dirs.data);
    // Covers and extract lie under the local folder, so creating them creates that folder too.
    core::Folders folders{dirs.data, dirs.local, dirs.local / "covers", dirs.local / "extract"};
    create_dir_or_fatal(folders.covers);
    create_dir_or_fatal(folders.extract);

    // 6. The database at the current schema.
    core::Database db;
    try {
        db = core::open_library_db(dirs.data / "library.db");
    } catch (const std::exception& e) {
        fatal_exit(fmt::format("failed to open the library database: {}", e.what()));
    }

    // 7-8. Core and the launch paths.
    auto core = std::make_shared<core::Core>(std::move(folders), std::move(db));
    core->set_launch_files(launch_paths_from_args(args));
    return core;
}

}  // namespace orvel::app
