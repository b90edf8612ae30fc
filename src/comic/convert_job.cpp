/*
 * Chooses a free output name, brings the pages through a shared thread pool into the archive, and
 * gives the finished file its name. The job thread posts page tasks a limited window ahead of the
 * page it is writing. Tasks finish in any order and leave their results in a map under a mutex,
 * from which the job thread takes them strictly by index; it alone touches the archive writer. The
 * output file must be created first, and moved into place only after the archive has been closed.
 */
#include "comic/convert_job.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "app/panic.h"
#include "comic/convert_webp.h"
#include "comic/convert_zip.h"
#include "formats/comic/comic.h"
#include "formats/loader.h"
#include "platform/platform.h"
#include "util/paths.h"

namespace orvel::comic {

namespace fs = std::filesystem;
using formats::comic::Comic;

namespace {

// Shared by every job, so that several conversions at once do not multiply the threads. Never
// destroyed: a job still running when the program quits must not meet a joined pool.
asio::thread_pool& page_pool() {
    static asio::thread_pool* pool = new asio::thread_pool(page_pool_size());
    return *pool;
}

// Candidates tried before the name search gives up.
constexpr unsigned k_max_name_tries = 100'000;

}  // namespace

// The hardware count may be 0 when it is unknown, which is taken as 2; 16 hardware threads give 8.
std::size_t page_pool_size() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hw == 0 ? 2 : hw, 1, 8);
}

std::string converted_stem(const fs::path& source, bool folder) {
    fs::path p = source;
    if (!p.has_filename()) p = p.parent_path();  // a folder path with a trailing separator
    const std::string name = util::file_name_text(p);
    if (name.empty() || name == "." || name == "..") return "comic";
    // A dot in a folder's name does not start an extension, so nothing is cut off.
    if (folder) return name;
    return std::string(util::split_extension(name).first);
}

// For "Vol 1.cbz" as the source, the first candidate is the source's own name and is passed over;
// the second gives "Vol 1 (2).cbz" with "Vol 1 (2).cbz.part" as its temporary file.
std::expected<OutputFile, std::string> create_output_file(const fs::path& source, bool folder, bool webp) {
    fs::path src = source;
    if (!src.has_filename()) src = src.parent_path();
    const fs::path dir = src.parent_path();
    const std::string stem = converted_stem(source, folder) + (webp ? " (WebP)" : "");
    for (unsigned n = 1; n <= k_max_name_tries; ++n) {
        const std::string name = n == 1 ? stem + ".cbz" : fmt::format("{} ({}).cbz", stem, n);
        const fs::path candidate = dir / name;
        struct stat st {};
        // lstat does not follow links, so even a symbolic link that points nowhere counts as a
        // taken name.
        if (::lstat(candidate.c_str(), &st) == 0) continue;
        // Compared as text, which keeps the source's name reserved even when lstat could not find
        // it.
        if (candidate.lexically_normal() == src.lexically_normal()) continue;
        fs::path part = candidate;
        part.replace_extension(".cbz.part");
        // O_EXCL makes the creation itself the claim: if two jobs both saw the name free, one
        // creates the file and the other gets EEXIST and tries the next number.
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        return OutputFile{candidate, part, fd};
    }
    return std::unexpected(std::string("no free name for the converted file"));
}

std::expected<void, std::string> move_into_place(const fs::path& part, const fs::path& path) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    // ENOSYS means the kernel lacks the call and EINVAL that the file system lacks the flag; other
    // errors, an existing target among them, are final.
    if (errno != ENOSYS && errno != EINVAL) return std::unexpected(platform::os_error_text(errno));
#endif
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (::link(part.c_str(), path.c_str()) == 0) {
        ::unlink(part.c_str());
        return {};
    }
    if (errno == EEXIST) return std::unexpected(platform::os_error_text(EEXIST));
    if (::rename(part.c_str(), path.c_str()) != 0) return std::unexpected(platform::os_error_text(errno));
    return {};
}

namespace {

// `ok` together with `page.cancelled` means the page was given up, not that it failed; `error`
// counts only when `ok` is false.
struct PageResult {
    bool ok = false;
    std::string error;
    ShrunkPage page;
};

// What the job thread and its page tasks share; tasks may outlive a wait that gave up, so
// they hold it by reference count.
struct Pipeline {
    std::shared_ptr<const Comic> comic;
    bool webp = false;
    // Belongs to the caller of write_comic_pages, which is why that function waits for its tasks
    // before it returns.
    const std::atomic<bool>* cancel = nullptr;
    // Ends this job's tasks without touching the caller's cancel flag.
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    // Finished pages not yet written, by page index, never more than one window of them. Guarded
    // by `mu`, as is `in_flight`.
    std::map<std::uint64_t, PageResult> ready;
    std::size_t in_flight = 0;

    // Relaxed loads are enough because the flags carry no data with them; results are handed over
    // under `mu`.
    bool stopping() const { return stop.load(std::memory_order_relaxed) || cancel->load(std::memory_order_relaxed); }
};

// The job thread waits for an entry under this index, so a stopped task still stores one, and a
// standard exception becomes a failed result instead of leaving the wait without an answer.
void run_page(const std::shared_ptr<Pipeline>& p, std::uint64_t index) {
    PageResult r;
    if (!p->stopping()) {
        try {
            auto bytes = formats::read_comic_page(*p->comic, index);
            if (!bytes) {
                r.error = bytes.error();
            } else if (p->webp) {
                r.page = shrink_page(p->comic->pages[index], std::move(*bytes), p->cancel, &p->stop);
                r.ok = true;
            } else {
                r.page = ShrunkPage{p->comic->pages[index], std::move(*bytes)};
                r.ok = true;
            }
        } catch (const std::exception& e) {
            app::log_current_exception();
            r.error = e.what();
        }
    } else {
        r.page.cancelled = true;
        r.ok = true;
    }
    std::lock_guard lock(p->mu);
    // Entry and count change under one lock, so once `in_flight` is 0 the results are all stored
    // and no task reads the comic any more.
    p->ready[index] = std::move(r);
    --p->in_flight;
    p->cv.notify_all();
}

}  // namespace

PagesResult write_comic_pages(std::shared_ptr<const Comic> comic, StoredZipWriter& zip, const PagesOptions& options,
                              const std::atomic<bool>& cancel, const std::function<void(std::uint64_t)>& on_page) {
    auto p = std::make_shared<Pipeline>();
    p->comic = std::move(comic);
    p->webp = options.webp;
    p->cancel = &cancel;
    const std::uint64_t total = p->comic->pages.size();
    // The window bounds memory as well as work: with a window of 4, writing page 0 posts pages 0
    // to 3, and page 4 is posted only when the loop reaches page 1. One slow page therefore cannot
    // let finished ones pile up behind it.
    const std::size_t window = std::clamp<std::size_t>(options.parallel == 0 ? page_pool_size() : options.parallel, 1,
                                                       page_pool_size());
    std::uint64_t next = 0;
    PagesResult result;

    auto submit_up_to = [&](std::uint64_t limit) {
        while (next < total && next < limit) {
            const std::uint64_t index = next++;
            {
                std::lock_guard lock(p->mu);
                // Counted before the post, since the task may finish before post() returns and
                // would then lower the unsigned count below zero.
                ++p->in_flight;
            }
            asio::post(page_pool(), [p, index] { run_page(p, index); });
        }
    };

    for (std::uint64_t i = 0; i < total; ++i) {
        if (cancel.load()) {
            result.outcome = PagesOutcome::Cancelled;
            break;
        }
        submit_up_to(i + window);
        PageResult r;
        {
            std::unique_lock lock(p->mu);
            // Waiting for this very index, not for whichever page is ready, keeps the archive in
            // page order.
            p->cv.wait(lock, [&] { return p->ready.contains(i); });
            auto node = p->ready.extract(i);
            r = std::move(node.mapped());
        }
        // Failures surface in page order too: a later page that failed sooner is not noticed until
        // its turn comes.
        if (!r.ok) {
            result = {PagesOutcome::Failed, std::move(r.error)};
            break;
        }
        if (r.page.cancelled) {
            result.outcome = PagesOutcome::Cancelled;
            break;
        }
        if (auto added = zip.add(r.page.name, r.page.bytes); !added) {
            result = {PagesOutcome::Failed, added.error()};
            break;
        }
        if (on_page) on_page(i + 1);
    }
    // Pages still at work stop early; none may touch the comic once the job lets it go.
    p->stop = true;
    std::unique_lock lock(p->mu);
    // After a full run the count is already 0 and this passes at once; after an early exit it
    // waits for the tasks still posted.
    p->cv.wait(lock, [&] { return p->in_flight == 0; });
    return result;
}

}  // namespace orvel::comic
