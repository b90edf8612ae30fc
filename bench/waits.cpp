// Waits that must end at once, or last their whole patience: the browser bridge refusing a
// request before its body arrives, a command answered while 40 event streams and 200 idle
// connections are open, readers of a comic page woken by a failed extraction, and a later
// launch retrying a hand-over nobody takes. Prints one result per line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "tests/support/app_context.h"
#include "tests/support/raw_connection.h"
#include "bench_support.h"
#include "formats/comic/comic.h"
#include "formats/comic/extract.h"
#include "platform/single_instance.h"
#include "shell/browser_bridge.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;
namespace comic = orvel::formats::comic;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* k_token = "0123456789abcdef0123456789abcdef";
constexpr int k_rounds = 20;

// The shared plain connection; a bench that cannot connect or send stops.
struct Raw : orvel::test::RawConnection {
    explicit Raw(int port) : RawConnection(port) {
        if (!connected()) fail("connect");
    }
    void send(std::string_view text) const {
        if (!send_all(text)) fail("send");
    }
    int status() const { return orvel::test::status_of(head()); }
};

void print_spread(const char* name, const std::vector<double>& ms) {
    std::printf("%s_median_ms %.2f\n", name, percentile(ms, 0.5));
    std::printf("%s_max_ms %.2f\n", name, percentile(ms, 1.0));
}

void bridge_waits() {
    BenchLibrary lib("waits");
    // The bridge shares the core; the library outlives it.
    std::shared_ptr<core::Core> core(&lib.core, [](core::Core*) {});
    shell::BrowserBridge bridge{core, test::embedded_app_context(), k_token};
    const int port = bridge.bind("127.0.0.1", 0);
    std::thread serving([&] { bridge.serve(); });
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);

    // A request refused by its headers, its 512 MiB body never sent: from the headers to the
    // answer.
    std::vector<double> refused;
    for (int i = 0; i < k_rounds; ++i) {
        Raw raw(port);
        const auto a = Clock::now();
        raw.send("POST /ipc/set_settings HTTP/1.1\r\n" + host + "X-Orvel-Token: " + k_token +
                 "\r\nContent-Length: 536870912\r\nContent-Type: application/json\r\n\r\n");
        if (raw.status() != 413) fail("the oversized body was not refused");
        refused.push_back(ms_since(a));
    }
    print_spread("bridge_refuses_body_unread", refused);

    auto command_ms = [&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        const auto a = Clock::now();
        auto r = c.Post("/ipc/get_settings", httplib::Headers{{"X-Orvel-Token", k_token}}, "{}", "application/json");
        if (!r || r->status != 200) fail("get_settings was not answered");
        return ms_since(a);
    };
    std::vector<double> plain, with_streams, with_idle;
    for (int i = 0; i < k_rounds; ++i) plain.push_back(command_ms());
    {
        std::vector<std::unique_ptr<Raw>> streams;
        for (int i = 0; i < 40; ++i) {
            streams.push_back(std::make_unique<Raw>(port));
            streams.back()->send(fmt::format("GET /events HTTP/1.1\r\n{}Cookie: orvel_token={}\r\n\r\n", host, k_token));
        }
        for (auto& s : streams)
            if (s->status() != 200) fail("an event stream was not opened");
        for (int i = 0; i < k_rounds; ++i) with_streams.push_back(command_ms());
    }
    {
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(port));
        for (int i = 0; i < k_rounds; ++i) with_idle.push_back(command_ms());
    }
    print_spread("bridge_command", plain);
    print_spread("bridge_command_40_event_streams", with_streams);
    print_spread("bridge_command_200_idle_connections", with_idle);

    bridge.stop();
    serving.join();
}

// Three readers wait for pages of an extraction that then fails: from the failure's
// notification to the last reader's answer.
void comic_wake() {
    std::vector<double> woken;
    const fs::path dir = fs::temp_directory_path() / fmt::format("orvel-bench-waits-comic-{}", ::getpid());
    fs::create_directories(dir);
    for (int round = 0; round < k_rounds; ++round) {
        comic::Comic book;
        book.kind = comic::ComicKind::Extracted;
        book.pages = {"1.jpg", "2.jpg", "3.jpg"};
        book.cache = dir;
        book.job = std::make_shared<comic::ExtractJob>();
        std::vector<std::future<std::expected<std::string, std::string>>> readers;
        for (int i = 0; i < 3; ++i)
            readers.push_back(std::async(std::launch::async, [&, i] { return comic::read_page(book, i, 60s); }));
        std::this_thread::sleep_for(20ms);  // the readers are waiting by then
        const auto a = Clock::now();
        {
            std::lock_guard lock(book.job->mutex);
            book.job->finished = true;
            book.job->failure_text = "7z: damaged archive";
        }
        book.job->changed.notify_all();
        for (auto& r : readers) {
            const auto got = r.get();
            if (got || got.error() != "7z: damaged archive") fail("a reader did not get the failure");
        }
        woken.push_back(ms_since(a));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    print_spread("comic_failed_extraction_wakes_3_readers", woken);
}

// The lock is held and nobody listens: the later launch retries for its whole patience
// (300 ms) before it gives up.
void hand_over_patience() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("orvel-bench-waits-instance-{}", ::getpid());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const int held = ::open((dir / "k.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) fail("cannot hold the instance lock");
    platform::LaunchRequest mine{{"orvel-reader", "/x/book.epub"}, "/"};
    std::vector<double> tried;
    for (int i = 0; i < 5; ++i) {
        const auto a = Clock::now();
        if (platform::claim_single_instance(dir, "k", mine, [](platform::LaunchRequest) {}, 300ms) !=
            platform::InstanceRole::Unreachable)
            fail("the claim did not end unreachable");
        tried.push_back(ms_since(a));
    }
    ::close(held);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("hand_over_nobody_listening_patience_300_ms_took_ms %.0f (shortest %.0f)\n", percentile(tried, 0.5),
                percentile(tried, 0.0));
}

}  // namespace

int main() {
    bridge_waits();
    comic_wake();
    hand_over_patience();
    return 0;
}
