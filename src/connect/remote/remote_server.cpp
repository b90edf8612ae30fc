#include "connect/remote/remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connect/remote/qr_svg.h"
#include "connect/remote/routes.h"
#include "net/http_server.h"
#include "platform/platform.h"
#include "util/random.h"

namespace orvel::connect::remote {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t k_workers = 4;
constexpr std::size_t k_token_bytes = 16;
// How long a stopped server still answers 503 on the connections phones keep open, so that
// their next poll learns of the stop; about one keep-alive period. A request still being
// answered then keeps it until that answer is done.
constexpr auto k_wind_down = 2s;
constexpr auto k_busy_recheck = 50ms;
// Descriptors left to the rest of the program whatever the phone's clients hold; of the
// remaining ones the remote takes a quarter, so that nobody on the network can use up the
// files the desktop needs.
constexpr rlim_t k_reserved_descriptors = 256;
constexpr std::size_t k_max_connections = 1024;
constexpr std::size_t k_min_connections = 16;
// A phone opens a handful of connections; the pages a browser loads, a few more.
constexpr std::size_t k_connections_per_address = 32;

std::size_t connection_budget() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return k_max_connections;
    const rlim_t spare = lim.rlim_cur > k_reserved_descriptors ? lim.rlim_cur - k_reserved_descriptors : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(spare / 4), k_min_connections, k_max_connections);
}

// Anyone on the local network can reach this server: every part of a request is bounded
// while it arrives. Bodies (uploads of up to 2 GiB over Wi-Fi) have no deadline of their
// own beyond the connection's life, only a stall bound.
net::ServerLimits remote_limits() {
    net::ServerLimits l;
    l.max_request_line = 8 * 1024;
    l.max_head = 32 * 1024;
    l.head_deadline = 10s;
    l.keep_alive = 5s;
    l.max_lifetime = 2h;
    l.body_deadline = l.max_lifetime;
    l.receive_stall = 30s;
    l.send_stall = 30s;
    l.stream_bodies = true;
    l.max_connections = connection_budget();
    l.max_connections_per_peer = k_connections_per_address;
    l.backlog = 128;
    return l;
}

// The four threads that answer the requests the server's I/O thread has read.
class Workers {
public:
    explicit Workers(std::size_t count) {
        try {
            for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            shutdown();
            throw;
        }
    }
    ~Workers() { shutdown(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    // Runs what is queued, then joins the threads.
    void shutdown() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

struct LiveServer {
    std::atomic<bool> stop{false};
    core::Core* core = nullptr;
    std::string token;
    std::unique_ptr<net::HttpServer> http;
    std::unique_ptr<Workers> workers;
    std::thread io;
    Clock::time_point stopped_at;

    ~LiveServer() {
        // Every job of the server has ended before the server goes.
        if (http) http->stop();
        if (io.joinable()) io.join();
        if (workers) workers->shutdown();
    }
};

struct Slot {
    RemoteInfo info;
    std::shared_ptr<LiveServer> server;
};

std::mutex g_slot_mu;
std::optional<Slot> g_slot;

// Stopped servers wait here for the reaper, which ends each after its wind-down time and once
// no request is being answered (at once when the program shuts down).
std::mutex g_reap_mu;
std::condition_variable g_reap_cv;
std::deque<std::shared_ptr<LiveServer>> g_retired;
// A program that ends without shutdown_remote_servers (exit() elsewhere) must not abort on a
// joinable thread; the process takes the reaper down with it.
struct ReaperThread {
    std::thread thread;
    ~ReaperThread() {
        if (thread.joinable()) thread.detach();
    }
};
ReaperThread g_reaper;
bool g_reaper_running = false;
bool g_reap_now = false;

void reaper_loop() {
    std::unique_lock lock(g_reap_mu);
    for (;;) {
        if (g_retired.empty()) {
            if (g_reap_now) break;
            g_reap_cv.wait(lock);
            continue;
        }
        const auto& next = *g_retired.front();
        const auto due = next.stopped_at + k_wind_down;
        const auto now = Clock::now();
        if (!g_reap_now && (now < due || next.http->exchanges_in_progress() > 0)) {
            g_reap_cv.wait_until(lock, std::max(due, now + k_busy_recheck));
            continue;
        }
        auto s = std::move(g_retired.front());
        g_retired.pop_front();
        lock.unlock();
        s.reset();
        lock.lock();
    }
    g_reaper_running = false;
}

void retire(std::shared_ptr<LiveServer> s) {
    std::lock_guard lock(g_reap_mu);
    s->stopped_at = Clock::now();
    g_retired.push_back(std::move(s));
    if (!g_reaper_running) {
        // A reaper that ended has let go of the lock for good; only its thread is left to join.
        if (g_reaper.thread.joinable()) g_reaper.thread.join();
        g_reaper_running = true;
        g_reaper.thread = std::thread(reaper_loop);
    }
    g_reap_cv.notify_all();
}

std::string hex_token(const std::array<unsigned char, k_token_bytes>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::unique_ptr<net::HttpServer> make_http(LiveServer* self) {
    return std::make_unique<net::HttpServer>(
        remote_limits(),
        [self](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
            if (self->stop.load()) return empty_response(503);
            return check_head(req, self->token);
        },
        [self](net::ServerRequest& req) {
            if (self->stop.load()) return empty_response(503);
            // A fault inside a route costs that request an empty 500; nothing of it reaches the phone.
            try {
                return route_request(req, *self->core, self->token);
            } catch (...) {
                return empty_response(500);
            }
        },
        [self](std::function<void()> job) { self->workers->enqueue(std::move(job)); });
}

}  // namespace

nlohmann::ordered_json remote_info_json(const RemoteInfo& info) {
    nlohmann::ordered_json j;
    j["url"] = info.url;
    j["ip"] = info.ip;
    j["port"] = info.port;
    j["qrSvg"] = info.qr_svg;
    return j;
}

std::string lan_address(std::string_view target) {
    const std::string fallback = "127.0.0.1";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fallback;
    std::string answer = fallback;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket only picks the route and with it the local address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::inet_pton(AF_INET, std::string(target).c_str(), &to.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
        const std::uint32_t a = ntohl(local.sin_addr.s_addr);
        if (a != 0 && (a >> 24) != 127) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) answer = text;
        }
    }
    ::close(fd);
    return answer;
}

std::expected<RemoteInfo, std::string> start_remote_server(core::Core& core) {
    std::lock_guard lock(g_slot_mu);
    if (g_slot) return g_slot->info;

    auto s = std::make_shared<LiveServer>();
    s->core = &core;
    s->http = make_http(s.get());
    errno = 0;
    const int port = s->http->bind("0.0.0.0", 0);
    if (port < 0) return std::unexpected("could not open a port: " + platform::os_error_text(errno != 0 ? errno : EADDRNOTAVAIL));

    RemoteInfo info;
    info.port = static_cast<std::uint16_t>(port);
    info.ip = lan_address();
    std::array<unsigned char, k_token_bytes> bytes{};
    if (auto r = util::fill_random(bytes); !r) return std::unexpected("random: " + r.error());
    s->token = hex_token(bytes);
    info.url = fmt::format("http://{}:{}/?t={}", info.ip, info.port, s->token);
    auto svg = qr_svg(info.url);
    if (!svg) return std::unexpected(svg.error());
    info.qr_svg = std::move(*svg);

    // A thread that cannot be started fails the start; the server goes with `s`.
    s->workers = std::make_unique<Workers>(k_workers);
    LiveServer* raw = s.get();
    s->io = std::thread([raw] { raw->http->serve(); });
    g_slot = Slot{info, std::move(s)};
    return info;
}

std::optional<RemoteInfo> running_remote_info() {
    std::lock_guard lock(g_slot_mu);
    if (!g_slot) return std::nullopt;
    return g_slot->info;
}

void stop_remote_server() {
    std::lock_guard lock(g_slot_mu);
    if (!g_slot) return;
    auto s = std::move(g_slot->server);
    g_slot.reset();
    s->stop.exchange(true);
    retire(std::move(s));
}

void shutdown_remote_servers() {
    stop_remote_server();
    std::thread reaper;
    {
        std::lock_guard lock(g_reap_mu);
        g_reap_now = true;
        reaper = std::move(g_reaper.thread);
        g_reap_cv.notify_all();
    }
    if (reaper.joinable()) reaper.join();
    std::lock_guard lock(g_reap_mu);
    g_reap_now = false;
}

}  // namespace orvel::connect::remote
