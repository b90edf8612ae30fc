#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "library/scan/metadata.h"

namespace orvel::core {
class Core;
class Database;
}  // namespace orvel::core

namespace orvel::library::scan {

struct ScanResult {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::int64_t total = 0;
    // Records written plus rows removed; not 0 means the library changed.
    std::uint64_t changed = 0;
    // Ready once the upkeep queued after a scan that changed the library has run (see
    // queue_scan_upkeep); not valid when none was queued.
    std::shared_future<void> upkeep;
};

// One entry of a directory listing as the walk sees it.
struct DirEntry {
    std::filesystem::path path;
    std::filesystem::file_type type = std::filesystem::file_type::none;  // not following links
    std::uint64_t size = 0;
    std::filesystem::file_time_type mtime{};
    bool stat_ok = true;  // false when the entry's metadata could not be read
};

// Lists one directory. Answers an error when the listing could not be opened or broke off;
// the entries read before a break are still in `out`.
using ListDir = std::function<std::error_code(const std::filesystem::path& dir, std::vector<DirEntry>& out)>;
std::error_code list_dir(const std::filesystem::path& dir, std::vector<DirEntry>& out);

// What the walk of one library folder found.
struct WalkResult {
    std::vector<core::ScannedFile> files;  // in walk order
    // Directories whose listing failed (wholly or partly) and entries whose metadata could not
    // be read: whatever is catalogued under them counts as seen.
    std::vector<std::string> unreadable;
};

// Called with each file as the walk finds it, before it joins the result.
using OnWalkedFile = std::function<void(const core::ScannedFile&)>;

// Walks a library folder depth first: hidden names and links below it are skipped, image
// folders and book files are collected, and the folders of `skip_dirs` (registered library
// folders nested inside, which own their files) are not entered. Iterative, so deep trees
// cannot exhaust the stack.
WalkResult walk_library_folder(const std::filesystem::path& folder, const ListDir& lister = list_dir,
                               const std::vector<std::string>& skip_dirs = {}, const OnWalkedFile& on_file = {});

struct ScanOptions {
    // Runs on the walk's own thread, while the scan may hold the database mutex.
    ListDir lister = list_dir;
};

// Scans one library folder and writes the catalogue; throws Failure ("folder not found: ...",
// database errors).
ScanResult scan_folder(core::Core& core, const std::string& folder, const ScanOptions& options = {});
// Every registered folder in registration order; failing folders are skipped.
ScanResult rescan_all_folders(core::Core& core);
// Registers (canonical path) and scans a folder; "not a folder" when it is none.
ScanResult add_library_folder(core::Core& core, const std::string& path);

// After scans that changed the library: what they wrote goes from the log into the database
// file, and, when rows came or went, the planner's statistics are brought up to date. Queued on
// the blocking pool, so that neither the scans' result nor the first list waits for it; each step
// takes the database on its own. Runs here when the core is not shared (no task can keep it).
std::shared_future<void> queue_scan_upkeep(core::Core& core, bool analyze);

// These expect the caller to hold the database mutex.
void register_library_folder(core::Database& db, const std::string& folder);
// Answers the number of rows added under a free id.
std::uint64_t upsert_scanned_books(core::Database& db, const std::vector<BookMeta>& records);
std::vector<std::string> list_folder_paths(core::Database& db);
std::int64_t count_visible_books(core::Database& db);

// The library folder a path belongs to: the longest registered folder that contains it and is
// not the path itself (of equally long ones, the one registered last). Empty when none.
std::string owning_folder(const std::vector<std::string>& folders, const std::string& path);

// Drops what was derived from a book's old file: its cover cache, its loaded form and the
// extraction marker of an archive comic.
void drop_book_caches(core::Core& core, const std::string& id);

// Number of metadata threads for `jobs` files: the processors, at most 8 (4 when unknown),
// never more than the files.
unsigned metadata_workers(std::size_t jobs);

}  // namespace orvel::library::scan
