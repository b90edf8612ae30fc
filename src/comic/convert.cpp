/*
 * Runs each comic conversion on a detached thread of its own. The command copies the book's
 * details into a job, enters its cancel flag in a table under a new id and returns that id at
 * once. The thread opens the comic, has the pages written into a temporary archive, moves that to
 * its final name and reports through events built on one base record. Table and thread share the
 * cancel flag, which is how a cancel command reaches the page loop.
 */
#include "comic/convert.h"
#include "comic/commands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/panic.h"
#include "core/book.h"
#include "core/core.h"
#include "comic/convert_job.h"
#include "comic/convert_zip.h"
#include "formats/comic/comic.h"
#include "formats/comic/open.h"
#include "util/cancel_jobs.h"
#include "util/failure.h"
#include "util/partial_files.h"
#include "util/paths.h"

namespace orvel::comic {

namespace fs = std::filesystem;
using Flag = std::shared_ptr<std::atomic<bool>>;

namespace {

constexpr const char* k_event = "comic://convert";
// Shortest time between two progress events; the last page ignores it, so the reported count still
// reaches the total.
constexpr auto k_event_gap = std::chrono::milliseconds(100);

// Never destroyed, for the same reason as the page pool: jobs are not joined at exit.
util::CancelJobs& convert_jobs() {
    static auto* table = new util::CancelJobs;
    return *table;
}

// Holds copies of the book's details because the thread outlives the command that started it.
// `core` is a bare pointer and must stay valid for as long as the job runs.
struct ComicConvertJob {
    std::string source;
    std::string format;
    std::string title;
    std::string job_id;
    std::string book_id;
    core::Core* core = nullptr;
    Flag cancel;
    bool webp = false;
};

// Progress and closing events are copies of this record with a few fields overwritten, so they
// carry the same keys; `output` and `error` stay null except in the closing event of a finished or
// failed job.
nlohmann::ordered_json progress_record(const ComicConvertJob& job, std::uint64_t old_size) {
    nlohmann::ordered_json p;
    p["jobId"] = job.job_id;
    p["bookId"] = job.book_id;
    p["title"] = job.title;
    p["mode"] = job.webp ? "webp" : "cbz";
    p["done"] = 0;
    p["total"] = 0;
    p["status"] = "progress";
    p["output"] = nullptr;
    p["error"] = nullptr;
    p["oldSize"] = old_size;
    p["newSize"] = 0;
    return p;
}

// Delivery failures are dropped: an exception let out of here would leave the page loop before it
// has waited for its tasks.
void send(const nlohmann::ordered_json& payload) {
    try {
        app::emit_ordered(k_event, payload);
    } catch (...) {
    }
}

struct Outcome {
    std::string status = "done";
    std::string error;
    fs::path output;
};

// The comic is opened before the output is created, so a book that cannot be opened leaves no
// temporary file behind.
Outcome convert_pages(ComicConvertJob& job, const nlohmann::ordered_json& base) {
    std::shared_ptr<formats::comic::Comic> comic;
    try {
        comic = formats::comic::open_comic(*job.core, job.book_id);
    } catch (const std::exception& e) {
        return {"error", e.what(), {}};
    }
    const bool folder = job.format == "folder";
    auto out = create_output_file(job.source, folder, job.webp);
    if (!out) return {"error", out.error(), {}};
    // Lives until the function returns, and so covers the writing, the removal after a failure and
    // the rename.
    const util::PartialFileRegistration registered(job.core->folders().data / util::k_partial_registry_folder, out->part);

    const std::uint64_t total = comic->pages.size();
    // Set back one gap so that the first page is always reported.
    auto last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto on_page = [&](std::uint64_t done) {
        const auto now = std::chrono::steady_clock::now();
        const auto since = now > last_event ? now - last_event : std::chrono::steady_clock::duration::zero();
        // With three pages written at 0, 40 and 60 ms, page 1 is reported, page 2 falls inside the
        // gap, and page 3 is sent because it is the last.
        if (done < total && since < k_event_gap) return;
        last_event = now;
        nlohmann::ordered_json p = base;
        p["done"] = done;
        p["total"] = total;
        send(p);
    };

    // The writer takes over the descriptor and closes it, so nothing else here may.
    StoredZipWriter zip(out->fd);
    const PagesResult pages = write_comic_pages(comic, zip, {job.webp, 0}, *job.cancel, on_page);
    comic.reset();
    if (pages.outcome != PagesOutcome::Done) {
        zip.abandon();
        ::unlink(out->part.c_str());
        if (pages.outcome == PagesOutcome::Cancelled) return {"cancelled", {}, {}};
        return {"error", pages.error, {}};
    }
    // Flushing, syncing and closing come before the rename, so the final name does not appear
    // until the content is complete.
    if (auto finished = zip.finish(); !finished) {
        ::unlink(out->part.c_str());
        return {"error", finished.error(), {}};
    }
    // A failed rename leaves the finished temporary file where it is.
    if (auto moved = move_into_place(out->part, out->path); !moved) return {"error", moved.error(), {}};
    return {"done", {}, out->path};
}

void run_comic_convert(ComicConvertJob job) {
    const std::uint64_t old_size = path_size(job.source);
    const nlohmann::ordered_json base = progress_record(job, old_size);
    Outcome outcome;
    try {
        outcome = convert_pages(job, base);
    } catch (const std::exception& e) {
        app::log_current_exception();
        outcome = {"error", e.what(), {}};
    }
    // Taken out before the closing event is sent, so a listener reacting to that event no longer
    // finds the job running.
    convert_jobs().remove(job.job_id, job.cancel);
    nlohmann::ordered_json last = base;
    last["status"] = outcome.status;
    if (outcome.status == "done") {
        last["output"] = util::path_text(outcome.output);
        last["newSize"] = path_size(outcome.output);
    } else if (outcome.status == "error") {
        last["error"] = outcome.error;
    }
    send(last);
}

}  // namespace

app::CommandResult comic_convert(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string mode = args.text("mode");
    const core::Book book = core::book_by_id(core, id);
    if (book.kind != "comic") throw Failure("not a comic");

    ComicConvertJob job;
    job.source = book.path;
    job.format = book.format;
    job.title = book.title;
    job.book_id = book.id;
    job.job_id = fmt::format("{}-{}", book.id, util::now_ms());
    job.core = &core;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.webp = mode == "webp";
    // Copied out now because `job` is moved into the thread below, while the id is still needed
    // for the table and the return value.
    const std::string job_id = job.job_id;
    const Flag flag = job.cancel;
    // Entered before the thread starts; a very quick job could otherwise try to remove its entry
    // before it exists and leave it behind for good.
    convert_jobs().set(job_id, flag);
    try {
        std::thread([job = std::move(job)]() mutable { app::run_guarded([&] { run_comic_convert(std::move(job)); }); })
            .detach();
    } catch (const std::system_error& e) {
        // No thread exists to remove the entry, so it has to go here or the job would count as
        // running forever.
        convert_jobs().remove(job_id);
        throw Failure(fmt::format("could not start the conversion: {}", e.what()));
    }
    return job_id;
}

// Does not wait for the job to end; the closing event tells whether it was cancelled or had
// already written its last page.
app::CommandResult comic_convert_cancel(core::Core&, const app::Args& args) {
    const std::string job_id = args.text("jobId");
    convert_jobs().cancel(job_id);
    return nullptr;
}

bool convert_job_running(std::string_view job_id) {
    return convert_jobs().contains(job_id);
}

}  // namespace orvel::comic
