// Saving a web article from loopback: 60 pictures, each answered after 100 ms, fetched four at
// a time, then the book written and imported. Prints one result per line.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "bench_support.h"
#include "core/settings.h"
#include "util/vips_support.h"

namespace fs = std::filesystem;
using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Four at a time, 60 pictures take 15 rounds of 100 ms, so 1.5 s of the 2.5 s aim is spent waiting
// for the server. One after another they would take 6 s.
constexpr int k_pictures = 60;
// An odd count, so that the middle one of the sorted times is the median.
constexpr int k_runs = 5;

// A small real PNG, encoded once.
std::string small_png() {
    if (!util::ensure_vips()) bench::fail("libvips does not start");
    VipsImage* raw = nullptr;
    // The options of a vips call are a variable argument list, which the closing nullptr ends;
    // leaving it out is undefined behaviour.
    if (vips_black(&raw, 32, 32, "bands", 3, nullptr) != 0) bench::fail("vips_black");
    util::ImageRef image(raw);
    auto png = util::encode_png(image, 6);
    if (!png) bench::fail(png.error());
    return *png;
}

}  // namespace

int main() {
    // Keeps a proxy set in the environment away from the loopback requests. Both spellings are set
    // because programs differ in which they read, and this comes first because setenv must not run
    // while another thread reads the environment.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    bench::BenchLibrary lib("web-save");
    const fs::path downloads = lib.dir / "downloads";
    lib.core.with_db([&](core::Database& db) {
        core::set_setting(db, "ui", nlohmann::json{{"downloadDir", downloads.string()}}.dump());
    });

    const std::string png = small_png();
    std::string body;
    for (int i = 0; i < 8; ++i)
        body += "<p>Paragraph " + std::to_string(i) +
                " of the article, long enough to read as content, with commas, clauses, and words.</p>";
    // The pictures share their bytes but have addresses of their own, so the page names 60
    // different files to fetch.
    for (int i = 0; i < k_pictures; ++i)
        body += "<figure><img src=\"/img/" + std::to_string(i) + ".png\" alt=\"\"></figure>";
    const std::string html = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bench</title>"
                             "</head><body><article>" + body + "</article></body></html>";

    httplib::Server server;
    // A sleeping handler holds its worker thread, so the pool must be larger than the number of
    // pictures fetched at once, or the server would become the limit. The server takes ownership
    // of the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The handlers refer to html and png without copying them, so both must outlive the server
    // thread, which is joined before main returns.
    server.Get("/article",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
    server.Get(R"(/img/\d+\.png)", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(100ms);
        res.set_content(png, "image/png");
    });
    // Binding first gives the port the system chose. Listening blocks, so it gets its own thread,
    // and the loop below waits until the server runs before the first request is made.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    const std::string url = fmt::format("http://127.0.0.1:{}/article", port);
    std::vector<double> seconds;
    for (int run = 0; run < k_runs; ++run) {
        const auto start = Clock::now();
        const auto book = bench::call(lib.core, "web_save", {{"url", url}});
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!book.contains("id")) bench::fail("no book");
    }
    std::sort(seconds.begin(), seconds.end());
    // The sort above makes the first time the best and the last the worst; with five runs, index 2
    // is the median.
    std::printf("web_save, %d pictures delayed 100 ms: median %.3f s, best %.3f s, worst %.3f s (aim < 2.5 s)\n",
                k_pictures, seconds[seconds.size() / 2], seconds.front(), seconds.back());
    // Stopping makes the listening call return, which lets the join finish. Destroying a thread
    // that is still joinable would end the program.
    server.stop();
    thread.join();
    return 0;
}
