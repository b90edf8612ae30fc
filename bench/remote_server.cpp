// The phone remote over loopback: the book list of a 50,000-book library, a 1 GiB upload
// (throughput and memory), and a large download while the state is polled beside it.
// Prints one result per line.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "connect/remote/remote_server.h"
#include "core/settings.h"

using namespace orvel;
using namespace orvel::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Remote {
    int port = 0;
    std::string token;
};

Remote start(core::Core& core) {
    auto info = connect::remote::start_remote_server(core);
    if (!info) fail("remote_start failed: " + info.error());
    Remote r;
    r.port = info->port;
    r.token = info->url.substr(info->url.find("?t=") + 3);
    return r;
}

void fill_library(core::Core& core, const std::filesystem::path& dir, int books) {
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto st = db.prepare(
            "INSERT INTO books (id, path, title, author, format, kind, size, added_at, last_opened, progress) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'text', ?6, ?7, ?8, ?9)");
        for (int i = 0; i < books; ++i) {
            st.bind_all(fmt::format("book-{:06}", i), (dir / fmt::format("b{:06}.epub", i)).string(),
                        fmt::format("A Title Of Book Number {}", i), fmt::format("Author {}", i % 700),
                        i % 25 == 0 ? "folder" : "epub", static_cast<std::int64_t>(100000 + i),
                        static_cast<std::int64_t>(i));
            if (i % 3 == 0) st.bind(8, static_cast<std::int64_t>(1'000'000 + i));
            else st.bind(8, nullptr);
            st.bind(9, (i % 100) / 100.0);
            st.run();
            st.reset();
        }
        tx.commit();
    });
}

void bench_book_list(core::Core& core, const Remote& r) {
    httplib::Client client("127.0.0.1", r.port);
    const std::string path = "/api/books?t=" + r.token;
    std::size_t size = 0;
    const double ms = median_ms([&] {
        auto res = client.Get(path.c_str());
        if (!res || res->status != 200) fail("book list failed");
        size = res->body.size();
    });
    std::printf("remote /api/books, 50000 books: %.1f ms median (%zu bytes; aim < 100 ms)\n", ms, size);
    const std::string search = "/api/books?q=Number%2049&t=" + r.token;
    const double search_ms = median_ms([&] {
        auto res = client.Get(search.c_str());
        if (!res || res->status != 200) fail("book search failed");
    });
    std::printf("remote /api/books?q=..., 50000 books: %.1f ms median\n", search_ms);
    (void)core;
}

void bench_upload(const Remote& r, const std::filesystem::path& incoming) {
    constexpr std::size_t total = 1ull << 30;
    constexpr std::size_t piece = 1 << 20;
    const std::string block(piece, 'x');
    httplib::Client client("127.0.0.1", r.port);
    client.set_write_timeout(60, 0);
    client.set_read_timeout(600, 0);
    const double rss_before = rss_mb();
    double rss_peak = rss_before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            rss_peak = std::max(rss_peak, rss_mb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string path = "/api/upload?name=big.txt&t=" + r.token;
    const auto t0 = Clock::now();
    auto res = client.Put(
        path.c_str(), total,
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            (void)offset;
            sink.write(block.data(), std::min(length, block.size()));
            return true;
        },
        "application/octet-stream");
    const double ms = ms_since(t0);
    done = true;
    sampler.join();
    if (!res || res->status != 200) fail("upload failed: " + (res ? res->body : std::string("no answer")));
    std::printf("remote upload 1 GiB: %.0f MB/s (aim >= 200), RSS growth %.1f MiB (aim < 4; the client's own buffers included)\n",
                (total / 1e6) / (ms / 1000.0), rss_peak - rss_before);
    std::error_code ec;
    std::filesystem::remove(incoming / "big.txt", ec);
}

void bench_download(core::Core& core, const Remote& r, const std::filesystem::path& dir) {
    const auto file = dir / "download.pdf";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'y');
        for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES ('dl', ?1, 'Download', 'pdf', 'pdf', ?2, 0)")
            .bind_all(file.string(), static_cast<std::int64_t>(1ll << 30))
            .run();
    });
    std::atomic<bool> done{false};
    std::vector<double> polls;
    std::thread poller([&] {
        httplib::Client client("127.0.0.1", r.port);
        const std::string path = "/api/state?t=" + r.token;
        while (!done) {
            const auto t0 = Clock::now();
            auto res = client.Get(path.c_str());
            if (!res || res->status != 200) fail("state poll failed");
            polls.push_back(ms_since(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    httplib::Client client("127.0.0.1", r.port);
    client.set_read_timeout(600, 0);
    std::size_t got = 0;
    const std::string path = "/api/file/dl?t=" + r.token;
    const auto t0 = Clock::now();
    auto res = client.Get(path.c_str(), [&](const char*, std::size_t n) {
        got += n;
        return true;
    });
    const double ms = ms_since(t0);
    done = true;
    poller.join();
    if (!res || res->status != 200 || got != (1ull << 30)) fail("download failed");
    std::printf("remote download 1 GiB: %.0f MB/s (aim >= 400); /api/state meanwhile p99 %.2f ms over %zu polls (aim < 20)\n",
                (got / 1e6) / (ms / 1000.0), percentile(polls, 99), polls.size());
}

}  // namespace

int main() {
    BenchLibrary lib("remote");
    const auto incoming = lib.dir / "incoming";
    lib.core.with_db([&](core::Database& db) {
        core::set_setting(db, "ui", nlohmann::json{{"downloadDir", incoming.string()}}.dump());
    });
    fill_library(lib.core, lib.dir, 50000);
    const Remote r = start(lib.core);
    bench_book_list(lib.core, r);
    bench_upload(r, incoming);
    bench_download(lib.core, r, lib.dir);
    connect::remote::shutdown_remote_servers();
    return 0;
}
