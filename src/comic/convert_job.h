#pragma once
// The work of one comic conversion: choosing the output's name, writing the pages into a new
// CBZ (read and re-encoded several at a time on a bounded pool, written in page order), and
// the size of a source.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/paths.h"

namespace orvel::formats::comic {
struct Comic;
}

namespace orvel::comic {

class StoredZipWriter;

// The most pages one job works on at once; also the size of the shared page pool.
std::size_t page_pool_size();

using util::path_size;

// "Vol 1.cbr" → "Vol 1", a folder "Vol.3" → "Vol.3", no final name → "comic".
std::string converted_stem(const std::filesystem::path& source, bool folder);

// The output beside the source, with its temporary file already created (exclusively, so no
// two jobs share one) and open for writing.
struct OutputFile {
    std::filesystem::path path;
    std::filesystem::path part;
    int fd = -1;
};
// Tries "{stem}{suffix}.cbz", then "{stem}{suffix} (2).cbz", ...: a name is taken when
// anything exists under it or under its ".part" name, or when it is the source itself.
std::expected<OutputFile, std::string> create_output_file(const std::filesystem::path& source, bool folder, bool webp);

// Moves the finished temporary file to its name without replacing anything that appeared
// there meanwhile.
std::expected<void, std::string> move_into_place(const std::filesystem::path& part, const std::filesystem::path& path);

enum class PagesOutcome { Done, Cancelled, Failed };
struct PagesResult {
    PagesOutcome outcome = PagesOutcome::Done;
    std::string error;
};

struct PagesOptions {
    bool webp = false;
    std::size_t parallel = 0;  // pages in flight at once; 0: the pool's size
};

// Writes every page into the archive in page order. The cancel flag is looked at before each
// page (and stops a WebP encoder at work); `on_page` is told the number of pages written.
PagesResult write_comic_pages(std::shared_ptr<const formats::comic::Comic> comic, StoredZipWriter& zip,
                              const PagesOptions& options, const std::atomic<bool>& cancel,
                              const std::function<void(std::uint64_t done)>& on_page);

}  // namespace orvel::comic
