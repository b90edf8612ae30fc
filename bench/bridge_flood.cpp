// The browser bridge under floods from a local program: 40 slow and 1,500 idle connections
// while commands are called, a 512 MiB request line, a refused 1 GiB body, and 1 GiB bodies
// with the token (chunked and with a length). Prints the time to the answer and the growth
// of the resident memory's peak per flood, one result per line.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "tests/support/app_context.h"
#include "tests/support/raw_connection.h"
#include "bench_support.h"
#include "shell/browser_bridge.h"

using namespace orvel;
using namespace orvel::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* k_token = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t k_flood_bytes = 1ull << 30;

struct Raw : test::RawConnection {
    explicit Raw(int port) : RawConnection(port) {
        if (!connected()) fail("connect");
    }
};

struct Served {
    BenchLibrary lib{"bridge-flood"};
    std::shared_ptr<core::Core> core{&lib.core, [](core::Core*) {}};
    shell::BrowserBridge bridge{core, test::embedded_app_context(), k_token};
    int port = bridge.bind("127.0.0.1", 0);
    std::thread serving{[this] { bridge.serve(); }};
    std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    ~Served() {
        bridge.stop();
        serving.join();
    }
};

double command_ms(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    const auto a = Clock::now();
    auto r = c.Post("/ipc/get_settings", httplib::Headers{{"X-Orvel-Token", k_token}}, "{}", "application/json");
    if (!r || r->status != 200) fail("get_settings was not answered");
    return ms_since(a);
}

// 40 connections sending one header byte every 3 s and 1,500 that send nothing, while
// commands are called; then how many slow ones the head deadline ended.
void slow_and_idle(Served& s) {
    std::vector<double> times;
    int cut = 0;
    const double growth = peak_above_mb([&] {
        std::vector<std::unique_ptr<Raw>> slow, idle;
        for (int i = 0; i < 40; ++i) slow.push_back(std::make_unique<Raw>(s.port));
        for (int i = 0; i < 1500; ++i) idle.push_back(std::make_unique<Raw>(s.port));
        const std::string head = "GET / HTTP/1.1\r\n" + s.host + "X-Slow: " + std::string(100, 'x');
        std::atomic<bool> done{false};
        std::thread drip([&] {
            for (std::size_t at = 0; !done && at < head.size(); ++at) {
                for (auto& c : slow) c->send_all(head.substr(at, 1));
                for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(100ms);
            }
        });
        std::this_thread::sleep_for(500ms);
        for (int i = 0; i < 20; ++i) times.push_back(command_ms(s.port));
        // Each slow connection's answer once the deadline ends its head.
        for (auto& c : slow) cut += test::status_of(c->head()) == 408;
        done = true;
        drip.join();
    });
    std::printf("bridge_command_40_slow_1500_idle_median_ms %.2f\n", percentile(times, 0.5));
    std::printf("bridge_command_40_slow_1500_idle_max_ms %.2f\n", percentile(times, 1.0));
    std::printf("bridge_slow_connections_ended_by_deadline %d\n", cut);
    std::printf("bridge_slow_idle_peak_growth_mb %.1f\n", growth);
}

// Sends `head`, then `piece` over and over (up to `limit` bytes) while the answer is awaited; prints
// the answer's status, the time to it and the peak's growth.
void flood(Served& s, const char* name, const std::string& head, const std::string& piece, int expected,
           std::uint64_t limit = k_flood_bytes) {
    int status = 0;
    double ms = 0;
    std::uint64_t sent = 0;
    const double growth = peak_above_mb([&] {
        Raw c(s.port);
        std::atomic<bool> answered{false};
        const auto a = Clock::now();
        std::thread sender([&] {
            if (!c.send_all(head)) return;
            while (!answered && sent < limit && c.send_all(piece)) sent += piece.size();
        });
        status = test::status_of(c.head());
        ms = ms_since(a);
        answered = true;
        sender.join();
    });
    if (status != expected) fail(fmt::format("{}: answered {}, not {}", name, status, expected));
    std::printf("bridge_%s_answer_ms %.2f\n", name, ms);
    std::printf("bridge_%s_sent_mb %.1f\n", name, sent / 1048576.0);
    std::printf("bridge_%s_peak_growth_mb %.1f\n", name, growth);
}

}  // namespace

int main() {
    // Each connection takes a descriptor on both ends.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    Served s;
    std::vector<double> plain;
    for (int i = 0; i < 20; ++i) plain.push_back(command_ms(s.port));
    std::printf("bridge_command_median_ms %.2f\n", percentile(plain, 0.5));
    slow_and_idle(s);

    const std::string mib(1 << 20, 'a');
    const std::string token = std::string("X-Orvel-Token: ") + k_token + "\r\n";
    flood(s, "request_line_512mib", "GET /", mib, 414, 512ull << 20);
    flood(s, "refused_1gib_body", "POST /ipc/set_settings HTTP/1.1\r\n" + s.host + "Content-Length: 1073741824\r\n\r\n",
          mib, 403);
    flood(s, "token_1gib_length_body",
          "POST /ipc/set_settings HTTP/1.1\r\n" + s.host + token + "Content-Length: 1073741824\r\n\r\n", mib, 413);
    flood(s, "token_1gib_chunked_body",
          "POST /ipc/set_settings HTTP/1.1\r\n" + s.host + token + "Transfer-Encoding: chunked\r\n\r\n",
          "100000\r\n" + mib + "\r\n", 413);
    std::printf("bridge_command_after_floods_ms %.2f\n", command_ms(s.port));
    return 0;
}
