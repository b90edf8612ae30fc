// Downloads from loopback: one 1 GiB file against curl -o (throughput, memory, event rate),
// then 20 at once while the interface keeps asking for its settings through the dispatcher.
// Prints one result per line.
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/runtime.h"
#include "bench_support.h"
#include "core/settings.h"
#include "web/download.h"

namespace fs = std::filesystem;
using namespace orvel;
using namespace std::chrono_literals;

namespace {

// Takes the resident size from the VmRSS line of /proc/self/status. stol skips the padding after
// the label and stops at the unit, so the result is in KiB. If the file can't be read or has no
// such line, the result is 0.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// The events of the running downloads, counted per id until the final one.
struct Events {
    // Guards the three maps: on() fills them as events come in, while wait() and main read them
    // from other places.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> progress;
    // An id appears here with its first event that isn't "progress". wait() tests for that
    // presence alone, so a failed download counts as finished too.
    std::map<std::string, std::string> final_status;
    std::map<std::string, std::string> final_error;

    // Parses before taking the lock, so a waiting thread is held up only for the map update. The
    // status is stored under the lock before the notify, so whoever wakes finds it.
    void on(const std::string& payload) {
        auto j = nlohmann::json::parse(payload);
        std::lock_guard lock(mu);
        const std::string id = j["id"];
        if (j["status"] == "progress") {
            ++progress[id];
        } else {
            final_status[id] = j["status"];
            // Copied only when it is a string: converting a JSON null to std::string would throw.
            if (j["error"].is_string()) final_error[id] = j["error"];
            cv.notify_all();
        }
    }
    // Blocks until each id has a final status. The condition is tested before the first sleep, so
    // a download that ended earlier is not missed, and an empty list returns at once. There is no
    // time limit, and success has to be checked separately.
    void wait(const std::vector<std::string>& ids) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
            for (const auto& id : ids)
                if (!final_status.contains(id)) return false;
            return true;
        });
    }
};

// Serves `bytes` of a repeated 1 MiB block with a declared length.
void serve_sized(httplib::Server& server, const std::string& path, std::uint64_t bytes) {
    // Static, so it is still there when the server calls the content provider, long after this
    // function has returned.
    static const std::string block(1 << 20, 'b');
    server.Get(path, [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(bytes, "application/octet-stream",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Maps the file offset onto the block and never writes past
                                     // its end. At offset 1,572,864 `at` is 524,288, so at most
                                     // 524,288 bytes go out; the provider is then called again
                                     // with an offset that falls on the start of the block.
                                     const std::size_t at = offset % block.size();
                                     const std::size_t n = std::min(length, block.size() - at);
                                     return sink.write(block.data() + at, n);
                                 });
    });
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; seven
// runs give index 3, and an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds curl takes to fetch `url` into `out`, its start included.
double curl_seconds(const std::string& url, const fs::path& out) {
    // A named string, because argv keeps a pointer into it that must stay valid until the spawn.
    const std::string out_text = out.string();
    // With -f an HTTP error becomes a non-zero exit status, which the check below catches; -s
    // keeps curl's progress meter out of the results.
    const char* argv[] = {"curl", "-s", "-f", "-o", out_text.c_str(), url.c_str(), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        bench::fail("curl could not be started");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid, so the time covers the process from start to exit, as a caller would
    // feel it.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail("curl failed");
    return secs;
}

// The returned id is what Events files this download under; the callers pass it to wait().
std::string start(core::Core& core, const std::string& url, const std::string& name) {
    return web::start_download(core, {url, name});
}

}  // namespace

int main() {
    bench::BenchLibrary lib("download");
    ::setenv("HOME", lib.dir.c_str(), 1);
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    const fs::path folder = lib.dir / "downloads";
    lib.core.with_db([&](core::Database& db) {
        // Points downloads into the bench's own folder, where the size checks below look for the
        // finished files.
        core::set_setting(db, "ui", nlohmann::json{{"downloadDir", folder.string()}}.dump());
    });

    Events events;
    // Registered before the first download starts, so no event is lost. The sink refers to
    // `events`, which lives until main returns, after the runtime has been shut down.
    app::add_event_sink([&](const std::string& name, const std::string& payload) {
        if (name == web::k_progress_event) events.on(payload);
    });

    httplib::Server server;
    constexpr std::uint64_t k_big = 1ull << 30;
    constexpr std::uint64_t k_each = 100ull << 20;
    serve_sized(server, "/big.bin", k_big);
    serve_sized(server, "/each.bin", k_each);
    // A connection occupies a worker for as long as it is served, so 24 threads let all 20
    // parallel downloads run with some to spare.
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    // Binding comes before the listener thread starts, so the port the system picked is known when
    // the URLs are built.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // One large file, timed against curl -o on the same file from the same server, the two
    // taking turns so that load and the page cache's write-back hit both alike. The import
    // refuses a .bin file at the end; the transfer is what is timed.
    {
        constexpr int k_runs = 7;
        const std::string url = base + "/big.bin";
        const fs::path curl_out = lib.dir / "curl.bin";
        std::vector<double> ours, theirs;
        long before = 0, peak_seen = 0;
        int events_seen = 0;
        double events_secs = 0;
        for (int run = 0; run < k_runs; ++run) {
            std::atomic<bool> running{true};
            std::atomic<long> peak{0};
            // Only the first run sets the baseline, before any download has touched memory; later
            // runs would start from whatever earlier ones left allocated.
            if (run == 0) before = rss_kib();
            // Samples every 50 ms, so a shorter spike can slip through. It is joined before curl
            // starts, which keeps the peak to the app's own transfer.
            std::thread sampler([&] {
                while (running) {
                    peak = std::max(peak.load(), rss_kib());
                    std::this_thread::sleep_for(50ms);
                }
            });
            const auto t0 = std::chrono::steady_clock::now();
            const std::string id = start(lib.core, url, "big.bin");
            // Returns on a final event of either kind, so the clock stops on failure as well; the
            // size on disk decides whether the transfer counts.
            events.wait({id});
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            running = false;
            sampler.join();
            std::error_code ec;
            const std::uint64_t size = fs::file_size(folder / "big.bin", ec);
            if (ec || size != k_big) bench::fail("1 GiB download did not arrive whole: " + events.final_error[id]);
            fs::remove(folder / "big.bin", ec);
            ours.push_back(secs);
            peak_seen = std::max(peak_seen, peak.load());
            {
                std::lock_guard lock(events.mu);
                // The first event comes at once; the rule paces the ones after it.
                events_seen += std::max(events.progress[id] - 1, 0);
            }
            // Sums only the app's transfer times, since curl's turns send no events and would
            // dilute the rate.
            events_secs += secs;

            theirs.push_back(curl_seconds(url, curl_out));
            if (fs::file_size(curl_out, ec) != k_big) bench::fail("curl's download did not arrive whole");
            fs::remove(curl_out, ec);
        }
        const double a = median(ours), b = median(theirs);
        // The rate is in decimal megabytes: 1 GiB is 1,073.74 MB, so a median of 2 s prints 537
        // MB/s, and the aim of 300 needs about 3.58 s or less.
        std::printf("download of 1 GiB from loopback, median of %d taking turns with curl -o: %.2f s, %.0f MB/s "
                    "(aim >= 300 MB/s)\n",
                    k_runs, a, static_cast<double>(k_big) / 1e6 / a);
        std::printf("curl -o of the same file from the same server: %.2f s, %.0f MB/s\n", b,
                    static_cast<double>(k_big) / 1e6 / b);
        // 90% of curl's rate means 1 / 0.9 = 1.11 times its duration.
        std::printf("time against curl's: %.2fx (aim <= %.2fx, at least 90%% of curl's rate)\n", a / b, 1 / 0.9);
        std::printf("resident memory during them: %ld MiB before, %ld MiB at most (aim: flat)\n", before / 1024,
                    peak_seen / 1024);
        std::printf("progress events after the first: %.1f per second (aim <= 10)\n", events_seen / events_secs);
    }

    // Twenty at once while the settings are read through the dispatcher's pool.
    {
        std::vector<std::string> ids;
        const auto t0 = std::chrono::steady_clock::now();
        // A separate name for each, each0.bin to each19.bin, so the 20 downloads of one URL don't
        // compete for a file.
        for (int i = 0; i < 20; ++i) ids.push_back(start(lib.core, base + "/each.bin", fmt::format("each{}.bin", i)));
        std::vector<double> waits;
        std::atomic<bool> done{false};
        // events.wait blocks, so it gets its own thread and leaves this one free to time the
        // settings calls until `done` is set.
        std::thread waiter([&] {
            events.wait(ids);
            done = true;
        });
        while (!done) {
            // A promise can be fulfilled only once, so each call gets a new one. Waiting on it
            // keeps a single request in flight, and the sample includes the time spent queued
            // behind other work.
            std::promise<void> answered;
            const auto a = std::chrono::steady_clock::now();
            app::dispatch(lib.core, "get_settings", nlohmann::json::object(),
                          [&](app::CommandResult) { answered.set_value(); });
            answered.get_future().wait();
            waits.push_back(bench::ms_since(a));
            std::this_thread::sleep_for(5ms);
        }
        waiter.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("20 downloads of 100 MiB at once: %.2f s, %.0f MB/s in all\n", secs, 20.0 * k_each / 1e6 / secs);
        std::printf("get_settings during them: %zu calls, p50 %.2f ms, p99 %.2f ms (aim < 50 ms)\n", waits.size(),
                    bench::percentile(waits, 0.5), bench::percentile(waits, 0.99));
    }
    // Stopping the server makes listen_after_bind return, without which the join would never
    // finish.
    server.stop();
    listener.join();
    while (web::running_downloads() > 0) std::this_thread::sleep_for(10ms);
    // Comes after the last download has ended, while the library and the event sink's target still
    // exist.
    app::shutdown_runtime();
    return 0;
}
