#pragma once
// Extraction of RAR and 7z comics into their page cache folder, one background thread per
// folder (each reading its archive in a bounded child process), with the table of running jobs.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "formats/comic/comic.h"

namespace orvel::formats::comic {

class ArchiveReader;
struct ArchiveEntry;

// The running job for a page cache folder, or a new one whose thread has been started.
std::shared_ptr<ExtractJob> join_or_start_extraction(const std::filesystem::path& archive, std::string_view format,
                                                     const std::filesystem::path& cache);

// The body of the extraction thread: writes every page, then finishes the job (every waiter
// woken, a failure recorded, the table entry dropped) on every way out.
void extract_comic_archive(const std::filesystem::path& archive, std::string_view format,
                           const std::filesystem::path& cache, const std::shared_ptr<ExtractJob>& job);

// One entry of the archive: refused when its name leaves the folder or it is a link; written
// when it is a page (then `written` gets its name); otherwise read past.
std::expected<void, std::string> extract_archive_entry(const std::filesystem::path& cache, const ArchiveEntry& entry,
                                                       ArchiveReader& reader,
                                                       const std::function<void(const std::string&)>& written);

// Records a written page and wakes every waiter.
void publish_page(ExtractJob& job, const std::string& page);

// Whether an extraction into this folder runs now (for tests and benchmarks).
bool extraction_running(const std::filesystem::path& cache);

// A raw entry name that stays inside the folder: no drive or device prefix, no root, no "..".
bool is_safe_entry_path(std::string_view raw_name);

}  // namespace orvel::formats::comic
