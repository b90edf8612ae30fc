#pragma once
// The loaded form of a comic archive or image folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvel::util {
class ZipArchive;
}

namespace orvel::formats::comic {

// One running or finished extraction of a RAR or 7z comic into its page cache folder, shared
// by the extraction thread, the job table and every loaded comic that reads from it.
struct ExtractJob {
    std::mutex mutex;
    std::condition_variable changed;  // every change wakes all waiters
    std::unordered_set<std::string> done_pages;
    bool finished = false;
    std::optional<std::string> failure_text;
};

enum class ComicKind { Folder, Zip, Extracted };

struct Comic {
    ComicKind kind = ComicKind::Folder;
    // Page names in reading order: the entry name inside the archive, or the file name in an
    // image folder. Page n is the n-th name.
    std::vector<std::string> pages;
    // Folder: each page's file, in page order.
    std::vector<std::filesystem::path> files;
    // Zip: each page's entry index, in page order, and the archive kept open.
    std::vector<std::uint64_t> entries;
    std::shared_ptr<util::ZipArchive> archive;
    // Extracted: the page cache folder and, while it is not complete, the job filling it.
    std::filesystem::path cache;
    std::shared_ptr<ExtractJob> job;
};

// The marker written into a page cache folder once every page is on disk.
inline constexpr const char* k_done_marker = ".orvel_done";

// Longest a page read waits for the extraction to write its page.
inline constexpr std::chrono::seconds k_page_wait = std::chrono::seconds(90);

// No single page is read into memory or written to the page cache beyond this.
inline constexpr std::uint64_t k_page_limit = 256ull * 1024 * 1024;

// A page read with its own wait limit (tests use short ones).
std::expected<std::string, std::string> read_page(const Comic& comic, std::uint64_t index,
                                                  std::chrono::milliseconds wait);

}  // namespace orvel::formats::comic
