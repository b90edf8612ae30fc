// Downloads from loopback: one 2 GiB file (throughput, memory, event rate), then 20 at once
// while the interface keeps asking for its settings through the dispatcher.
// Prints one result per line.
#include <httplib.h>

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

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// The events of the running downloads, counted per id until the final one.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> progress;
    std::map<std::string, std::string> final_status;
    std::map<std::string, std::string> final_error;

    void on(const std::string& payload) {
        auto j = nlohmann::json::parse(payload);
        std::lock_guard lock(mu);
        const std::string id = j["id"];
        if (j["status"] == "progress") {
            ++progress[id];
        } else {
            final_status[id] = j["status"];
            if (j["error"].is_string()) final_error[id] = j["error"];
            cv.notify_all();
        }
    }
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
    static const std::string block(1 << 20, 'b');
    server.Get(path, [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(bytes, "application/octet-stream",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     const std::size_t at = offset % block.size();
                                     const std::size_t n = std::min(length, block.size() - at);
                                     return sink.write(block.data() + at, n);
                                 });
    });
}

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
        core::set_setting(db, "ui", nlohmann::json{{"downloadDir", folder.string()}}.dump());
    });

    Events events;
    app::add_event_sink([&](const std::string& name, const std::string& payload) {
        if (name == web::k_progress_event) events.on(payload);
    });

    httplib::Server server;
    constexpr std::uint64_t k_big = 2ull << 30;
    constexpr std::uint64_t k_each = 100ull << 20;
    serve_sized(server, "/big.bin", k_big);
    serve_sized(server, "/each.bin", k_each);
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // One large file. The import refuses a .bin file at the end; the transfer is what is timed.
    {
        std::atomic<bool> running{true};
        std::atomic<long> peak{0};
        const long before = rss_kib();
        std::thread sampler([&] {
            while (running) {
                peak = std::max(peak.load(), rss_kib());
                std::this_thread::sleep_for(50ms);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const std::string id = start(lib.core, base + "/big.bin", "big.bin");
        events.wait({id});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        running = false;
        sampler.join();
        std::uint64_t size = 0;
        std::error_code ec;
        size = fs::file_size(folder / "big.bin", ec);
        if (ec || size != k_big) bench::fail("2 GiB download did not arrive whole: " + events.final_error[id]);
        std::printf("download of 2 GiB from loopback: %.2f s, %.0f MB/s (aim >= 300 MB/s)\n", secs,
                    static_cast<double>(k_big) / 1e6 / secs);
        std::printf("resident memory during it: %ld MiB before, %ld MiB at most (aim: flat)\n", before / 1024,
                    peak.load() / 1024);
        std::printf("progress events: %d in %.2f s, %.1f per second (aim <= 10)\n", events.progress[id], secs,
                    events.progress[id] / secs);
        fs::remove(folder / "big.bin", ec);
    }

    // Twenty at once while the settings are read through the dispatcher's pool.
    {
        std::vector<std::string> ids;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) ids.push_back(start(lib.core, base + "/each.bin", fmt::format("each{}.bin", i)));
        std::vector<double> waits;
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            events.wait(ids);
            done = true;
        });
        while (!done) {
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
    server.stop();
    listener.join();
    while (web::running_downloads() > 0) std::this_thread::sleep_for(10ms);
    app::shutdown_runtime();
    return 0;
}
