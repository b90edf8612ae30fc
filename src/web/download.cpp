/*
 * Downloads a book in the background and reports its progress as events. start_download checks the
 * address and posts download_task, which calls run_download and ends with a "done" or "error"
 * record. In run_download the HTTP client drives a Receiver, which opens a temporary file at the
 * response head, writes the pieces and closes it; net::create_download_file then makes the book
 * from that file. Downloads from the wiki export origin may also use the fallback and cleaning
 * hooks of a shared ExportBranch, which is read and replaced under a mutex.
 */
#include "web/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/errors.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "app/events.h"
#include "core/book_json.h"
#include "core/core.h"
#include "library/import_book.h"
#include "net/http.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "util/partial_files.h"
#include "util/paths.h"
#include "util/safe_write.h"
#include "web/download_name.h"
#include "web/download_url.h"
#include "web/origins.h"
#include "web/wiki_download.h"

namespace orvel::web {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Free space is asked for again after this much has been written.
constexpr std::uint64_t k_space_check_step = 8ull * 1024 * 1024;

// Makes ids differ even within one millisecond: "dl-1000-1" is followed by "dl-1000-2".
std::atomic<std::uint64_t> g_counter{1};
std::atomic<int> g_running{0};

std::mutex g_branch_mu;
ExportBranch g_branch = wiki_export_branch();

// Returns a copy, so the hooks run without the lock held and a download keeps the same branch to
// its end even if set_export_branch is called meanwhile.
ExportBranch export_branch() {
    std::lock_guard lock(g_branch_mu);
    return g_branch;
}

// Progress is only a report, so an exception while building or sending it must not fail the
// download.
void emit_progress(const net::DownloadProgress& record) {
    try {
        app::emit_ordered(k_progress_event, progress_json(record));
    } catch (const std::exception&) {
    }
}

std::string disk_full_text() { return platform::os_error_text(ENOSPC); }

// The body of one response on its way into the temporary file.
class Receiver {
public:
    // Only references are kept, so the core, request, record and env must outlive the Receiver.
    Receiver(core::Core& core, const DownloadRequest& request, net::DownloadProgress& record, const DownloadEnv& env)
        : core_(core), request_(request), record_(record), env_(env) {}
    // Covers early returns and exceptions; after a successful finish it removes nothing.
    ~Receiver() { discard(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Whether the answer passed the status check (later failures are the download's own).
    bool accepted() const { return accepted_; }
    const fs::path& folder() const { return folder_; }
    const fs::path& temp() const { return temp_; }

    // Runs when the response head arrives; a returned text stops the download, nullopt lets the
    // body come. The status is checked before a name is chosen or a file made, so an error page
    // leaves nothing on disk.
    std::optional<std::string> begin(const net::HttpResponse& r) {
        const std::string final_url = r.url.empty() ? request_.url : r.url;
        if (auto err = net::status_error(r.status, final_url)) return err->text;
        accepted_ = true;
        const std::string type = plain_header(r, "Content-Type").value_or("");
        const auto disposition = plain_header(r, "Content-Disposition");
        record_.file_name = choose_download_name(request_.file_name, disposition, final_url, type, record_.id);
        // A decoded body is longer than the length announced for its encoded form.
        if (r.content_length && !r.header("Content-Encoding")) record_.total = *r.content_length;

        folder_ = library::download_dir(core_);
        std::error_code ec;
        fs::create_directories(folder_, ec);
        if (ec) return platform::os_error_text(ec);
        if (record_.total) {
            // An unknown amount of free space does not stop the download; take checks again as the
            // body arrives.
            const auto free = env_.free_space(folder_);
            if (free && *record_.total > *free) return disk_full_text();
        }
        fs::path temp = folder_ / temporary_name(record_.file_name, record_.id);
        // Registered so that start-up removes it when the process is killed mid-download.
        registration_.emplace(core_.folders().data / util::k_partial_registry_folder, temp);
        fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return platform::os_error_text(errno);
        // Set only once the file is open, so discard never removes a path that this object failed
        // to open.
        temp_ = std::move(temp);
        return std::nullopt;
    }

    std::optional<std::string> take(std::string_view piece) {
        if (auto r = util::write_all(fd_, piece); !r) return r.error();
        record_.received += piece.size();
        // The threshold starts at 0, so the first piece is checked too. If that piece is 1 MiB
        // long, the next check comes at 9 MiB.
        if (record_.received >= next_space_check_) {
            next_space_check_ = record_.received + k_space_check_step;
            const auto free = env_.free_space(folder_);
            if (free && *free < k_min_free_bytes) return disk_full_text();
        }
        const std::uint64_t now = env_.now_ms();
        // The difference is compared as signed: if the clock steps back it is negative and merely
        // delays the event, where an unsigned value would look huge.
        if (static_cast<std::int64_t>(now - last_event_) >= static_cast<std::int64_t>(k_progress_interval_ms)) {
            last_event_ = now;
            emit_progress(record_);
        }
        return std::nullopt;
    }

    // Closes the finished file; the file is then the caller's.
    std::optional<std::string> finish() {
        // No temporary path means that begin never opened a file, so there is nothing to hand
        // over.
        if (temp_.empty()) return std::string("no response body");
        // The descriptor is given up before the result is looked at, so discard cannot close it
        // twice. A failed close can report a late write error; done_ then stays false and the file
        // is removed.
        const int rc = ::close(std::exchange(fd_, -1));
        if (rc != 0) return platform::os_error_text(errno);
        done_ = true;
        return std::nullopt;
    }

    // Closes and removes an unfinished file.
    void discard() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!done_ && !temp_.empty()) {
            std::error_code ignored;
            fs::remove(temp_, ignored);
            temp_.clear();
        }
    }

private:
    core::Core& core_;
    const DownloadRequest& request_;
    net::DownloadProgress& record_;
    const DownloadEnv& env_;
    bool accepted_ = false;
    bool done_ = false;
    fs::path folder_, temp_;
    // Held as long as the Receiver, which in run_download lasts until finish_file has returned.
    std::optional<util::PartialFileRegistration> registration_;
    int fd_ = -1;
    std::uint64_t last_event_ = 0;
    std::uint64_t next_space_check_ = 0;
};

// Turns a Failure into an error text; other exceptions go on to download_task.
std::expected<core::Book, std::string> finish_file(core::Core& core, net::DownloadProgress& record,
                                                   const fs::path& temp, const fs::path& folder,
                                                   const std::string& name) {
    try {
        return net::create_download_file(core, record, temp, folder, name);
    } catch (const Failure& f) {
        return std::unexpected(std::string(f.what()));
    }
}

// Failures derived from std::exception, thrown or returned, end in the same final event, so the
// interface learns the outcome. Until begin chooses a name, the record shows the requested one or
// an empty text.
void download_task(core::Core& core, const DownloadRequest& request, const DownloadEnv& env, const std::string& id) {
    net::DownloadProgress record;
    record.id = id;
    record.file_name = request.file_name.value_or("");
    std::expected<core::Book, std::string> result;
    try {
        result = run_download(core, request, record, env);
    } catch (const Failure& f) {
        result = std::unexpected(std::string(f.what()));
    } catch (const std::exception& e) {
        app::log_current_exception();
        result = std::unexpected(std::string(e.what()));
    }
    if (result) {
        record.status = "done";
        record.book = std::move(*result);
    } else {
        record.status = "error";
        record.error = std::move(result.error());
    }
    emit_progress(record);
}

}  // namespace

DownloadEnv DownloadEnv::system() {
    DownloadEnv env;
    env.now_ms = [] { return util::now_ms(); };
    env.free_space = [](const fs::path& p) { return platform::available_disk_bytes(p); };
    return env;
}

void set_export_branch(ExportBranch branch) {
    std::lock_guard lock(g_branch_mu);
    g_branch = std::move(branch);
}

std::string next_download_id(std::uint64_t now_ms) {
    return "dl-" + std::to_string(now_ms) + "-" + std::to_string(g_counter.fetch_add(1));
}

ordered_json progress_json(const net::DownloadProgress& record) {
    ordered_json j;
    j["id"] = record.id;
    j["fileName"] = record.file_name;
    j["received"] = record.received;
    j["total"] = record.total ? ordered_json(*record.total) : ordered_json(nullptr);
    j["status"] = record.status;
    j["book"] = record.book ? core::serialize_book(*record.book) : ordered_json(nullptr);
    j["error"] = record.error ? ordered_json(*record.error) : ordered_json(nullptr);
    return j;
}

std::expected<core::Book, std::string> run_download(core::Core& core, const DownloadRequest& request,
                                                    net::DownloadProgress& record, const DownloadEnv& env) {
    const bool from_export = is_export_url(request.url, wiki_export_origin(core));
    const ExportBranch branch = from_export ? export_branch() : ExportBranch{};
    const net::HttpClient& client = env.client      ? *env.client
                                    : from_export ? net::download_client()
                                                  : net::net_client();
    Receiver rx(core, request, record, env);
    net::HttpRequest req;
    req.url = request.url;
    req.receive_buffer = net::k_bulk_receive_buffer;
    bool head_arrived = false;
    req.on_response = [&](const net::HttpResponse& r) {
        // Noted before begin can refuse the answer, so export_failure_text can tell a refused
        // response from one that never came.
        head_arrived = true;
        return rx.begin(r);
    };
    req.on_data = [&](std::string_view piece) { return rx.take(piece); };
    std::optional<std::string> failure;
    // A failure here skips the request, and as no answer was accepted the fallback below can still
    // run.
    if (from_export) failure = prepare_export_request(req);
    if (!failure) {
        auto sent = client.send(req);
        if (!sent) failure = from_export ? export_failure_text(sent.error(), head_arrived) : sent.error().text;
        else failure = rx.finish();
    }
    if (failure) {
        rx.discard();
        // The fallback is for exports that were never accepted. A refused status may lead to it,
        // but a full disk during the body does not: that failure is returned as it is.
        if (from_export && !rx.accepted() && branch.fallback) {
            auto built = branch.fallback(core, request, record, *failure);
            if (!built) return std::unexpected(built.error());
            return finish_file(core, record, built->temp, built->folder, built->name);
        }
        return std::unexpected(*failure);
    }
    // Runs on the closed file, before the book is made from it.
    if (from_export && branch.clean) branch.clean(rx.temp());
    return finish_file(core, record, rx.temp(), rx.folder(), record.file_name);
}

// Bad addresses are thrown to the caller at once, before an id exists; later failures arrive only
// as events under the returned id.
std::string start_download(core::Core& core, DownloadRequest request, DownloadEnv env) {
    auto parsed = parse_web_url(request.url);
    if (!parsed) throw app::ReplyText("invalid url");
    if (parsed->scheme != "http" && parsed->scheme != "https")
        throw app::ReplyText(app::localize_error("only http(s) urls can be downloaded"));
    // Must come before env is moved into the task below.
    std::string id = next_download_id(env.now_ms());
    // Raised before posting, so running_downloads also counts downloads still waiting in the lane.
    g_running.fetch_add(1);
    // Downloads beyond the lane's bound wait for one to end.
    app::download_lane().post([&core, request = std::move(request), env = std::move(env), id] {
        app::run_guarded([&] { download_task(core, request, env, id); });
        g_running.fetch_sub(1);
    });
    return id;
}

int running_downloads() { return g_running.load(); }

}  // namespace orvel::web
