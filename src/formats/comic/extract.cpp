/*
 * Unpacks a RAR or 7z comic into a page cache folder in the background. join_or_start_extraction
 * looks the folder up in a process-wide table and either returns the job found there or starts a
 * detached thread. That thread has a child process read the archive and write the pages, and adds
 * each page name the child sends back to the job's done_pages. However the run ends, finish_job
 * records the result first and drops the table entry last. The job and the table each have their
 * own mutex, and the two are not held together.
 */
#include "formats/comic/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/panic.h"
#include "formats/comic/archive.h"
#include "formats/comic/page_list.h"
#include "platform/platform.h"
#include "util/safe_write.h"

namespace orvel::formats::comic {

namespace fs = std::filesystem;

namespace {

// The mutex guards the map alone; what is inside a job is guarded by that job's own mutex.
struct JobTable {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<ExtractJob>> jobs;  // fs::path orders component by component
};

JobTable& job_table() {
    static JobTable* table = new JobTable;  // outlives detached extraction threads at exit
    return *table;
}

// Works on the text of the path, so the folder need not exist yet: "cache/a/../b" and "cache/b"
// give the same key.
fs::path table_key(const fs::path& cache) { return cache.lexically_normal(); }

// A text that already carries the prefix is left alone, so "rar: x" does not become "rar: rar: x".
std::string with_prefix(ArchiveKind kind, std::string text) {
    const std::string_view prefix = kind == ArchiveKind::Rar ? "rar: " : "7z: ";
    if (text.starts_with(prefix)) return text;
    return std::string(prefix) + text;
}

// Marks the job finished, wakes every waiter, and drops the table's entry; called exactly
// once per extraction, whichever way it ends.
void finish_job(const fs::path& cache, const std::shared_ptr<ExtractJob>& job, std::optional<std::string> failure) {
    {
        // Both fields change under one lock, so a waiter that sees `finished` also sees the
        // failure, and one about to sleep cannot miss the wake-up.
        std::lock_guard lock(job->mutex);
        job->finished = true;
        job->failure_text = std::move(failure);
    }
    job->changed.notify_all();
    if (!job->failure_text) {
        // Losing the marker only costs a new extraction at the next load.
        int fd = ::open((cache / k_done_marker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, "1", 1);
            ::close(fd);
        }
    }
    // The entry goes after the marker is written, so a load that no longer finds the job here can
    // already find the marker on disk.
    JobTable& table = job_table();
    std::lock_guard lock(table.mutex);
    auto it = table.jobs.find(table_key(cache));
    // Comparing the job as well as the key keeps a different job for the same folder in the table.
    if (it != table.jobs.end() && it->second == job) table.jobs.erase(it);
}

// The archive is read and its pages written by a child process, which names each page once
// it is on disk; the pages are published here as the names arrive.
std::expected<void, std::string> run_extraction(const fs::path& archive, ArchiveKind kind, const fs::path& cache,
                                                ExtractJob& job) {
    // A failure is ignored here because the child makes the folder again and reports it then.
    std::error_code ignored;
    fs::create_directories(cache, ignored);
    ArchiveChildLimits limits;
    limits.deadline = std::chrono::hours(1);
    limits.silence = std::chrono::minutes(2);
    auto done = run_archive_child(
        archive, kind,
        [&cache](ArchiveReader& reader, const RecordSink& send) -> std::expected<void, std::string> {
            // A missing archive is reported before a folder that cannot be made.
            std::error_code ec;
            fs::create_directories(cache, ec);
            if (ec) return std::unexpected(platform::os_error_text(ec));
            for (;;) {
                // Three outcomes: an error, an empty optional at the end of the archive, or the
                // next entry.
                auto entry = reader.next();
                if (!entry) return std::unexpected(entry.error());
                if (!*entry) return {};
                send('h', {});  // entries passed count as progress
                if (auto r = extract_archive_entry(cache, **entry, reader, [&send](const std::string& page) { send('p', page); }); !r)
                    return std::unexpected(r.error());
            }
        },
        [&job](char k, std::string_view bytes) {
            // The child has its own memory, so its pages reach `job` only through these records;
            // 'h' records carry no page and are dropped.
            if (k == 'p') publish_page(job, std::string(bytes));
        },
        limits);
    if (!done) return std::unexpected(with_prefix(kind, done.error()));
    return {};
}

}  // namespace

// Looks at whole components, so "a..b" passes while "a\..\b" is refused: it becomes "a/../b", and
// the second part is "..". That holds even where the path would end up inside the folder again.
bool is_safe_entry_path(std::string_view raw) {
    std::string name(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with('/')) return false;  // a root, and "//server" or "//?/" device forms
    // "C:x" is refused even without a slash. A colon elsewhere passes here and is left to
    // is_page_entry.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    std::string_view rest = name;
    for (;;) {
        const auto slash = rest.find('/');
        // On the last component `slash` is npos, and substr then yields the whole remainder, so a
        // trailing ".." is caught too.
        if (rest.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

void publish_page(ExtractJob& job, const std::string& page) {
    {
        std::lock_guard lock(job.mutex);
        job.done_pages.insert(page);
    }
    job.changed.notify_all();
}

std::expected<void, std::string> extract_archive_entry(const fs::path& cache, const ArchiveEntry& entry,
                                                       ArchiveReader& reader,
                                                       const std::function<void(const std::string&)>& written) {
    // Every entry is checked, page or not: an archive that tries to leave its folder is refused.
    if (!is_safe_entry_path(entry.name))
        return std::unexpected(fmt::format("unsafe entry path escapes destination: {}", entry.name));
    // This comes before the page test, so a link fails the extraction even when its name is not a
    // page.
    if (entry.link) return std::unexpected(fmt::format("link entry refused: {}", entry.name));
    // The same normalising is used when the archive is listed, so the published name is spelled
    // like the listed one.
    const std::string page = normalize_entry_name(entry.name);
    // Entries that are not pages are passed over; the reader decodes past them itself.
    if (entry.directory || !is_page_entry(page)) return {};

    // `page` has to be relative: joining an absolute path would replace `cache` altogether.
    const fs::path dest = cache / page;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    // O_TRUNC clears what an earlier, broken-off run left under this name; O_NOFOLLOW makes the
    // open fail if the file name itself is a symbolic link.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    auto copied = reader.read(entry, [fd](std::string_view piece) { return util::write_all(fd, piece); }, k_page_limit);
    // A write error may surface only at close, so its result counts. errno is saved at once
    // because removing the file below can change it.
    const int closed = ::close(fd);
    const int close_err = errno;
    if (!copied || closed != 0) {
        std::error_code ignored;
        fs::remove(dest, ignored);
        if (!copied) return std::unexpected(copied.error());
        return std::unexpected(platform::os_error_text(close_err));
    }
    // Announced only after a successful close, so a reader never gets the name of a half-written
    // page.
    written(page);
    return {};
}

void extract_comic_archive(const fs::path& archive, std::string_view format, const fs::path& cache,
                           const std::shared_ptr<ExtractJob>& job) {
    // The 7z fallback merely gives `kind` a value; an unknown format is turned down below before
    // anything is read.
    const ArchiveKind kind = archive_kind_for_format(format).value_or(ArchiveKind::SevenZip);
    std::optional<std::string> failure;
    // An exception leaving a thread's function would end the process, and finish_job would be
    // skipped, so both handlers turn it into a failure text.
    try {
        if (!archive_kind_for_format(format)) {
            failure = fmt::format("not a comic format: {}", format);
        } else if (auto r = run_extraction(archive, kind, cache, *job); !r) {
            failure = r.error();
        }
    } catch (const std::exception& e) {
        app::log_current_exception();
        failure = with_prefix(kind, fmt::format("extraction failed: {}", e.what()));
    } catch (...) {
        app::log_current_exception();
        failure = with_prefix(kind, "extraction failed");
    }
    finish_job(cache, job, std::move(failure));
}

std::shared_ptr<ExtractJob> join_or_start_extraction(const fs::path& archive, std::string_view format,
                                                     const fs::path& cache) {
    JobTable& table = job_table();
    std::shared_ptr<ExtractJob> job;
    std::optional<std::string> start_failure;
    {
        // Held from the lookup to the insertion, so two loads of the same folder at once end up
        // with one job.
        std::lock_guard lock(table.mutex);
        const fs::path key = table_key(cache);
        if (auto it = table.jobs.find(key); it != table.jobs.end()) return it->second;
        job = std::make_shared<ExtractJob>();
        table.jobs.emplace(key, job);
        try {
            // The thread outlives this call, so it takes copies; `format` is a view and is turned
            // into a string of its own.
            std::thread([archive, format = std::string(format), cache, job] {
                platform::set_thread_name("comic-extract");
                extract_comic_archive(archive, format, cache, job);
            }).detach();
        } catch (const std::exception& e) {
            // Only noted here: finish_job locks the table mutex, which this block still holds and
            // which is not recursive.
            start_failure = fmt::format("{}extraction could not start: {}", format == "cbr" ? "rar: " : "7z: ", e.what());
        }
    }
    // A thread that never ran must not leave readers waiting out their limit.
    if (start_failure) finish_job(cache, job, std::move(start_failure));
    return job;
}

bool extraction_running(const fs::path& cache) {
    JobTable& table = job_table();
    std::lock_guard lock(table.mutex);
    return table.jobs.contains(table_key(cache));
}

}  // namespace orvel::formats::comic
