#include "connect/remote/remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connect/remote/qr_svg.h"
#include "connect/remote/routes.h"
#include "platform/platform.h"
#include "util/random.h"

namespace orvel::connect::remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_backlog = 128;
constexpr std::size_t k_pool_threads = 8;
constexpr time_t k_keep_alive_seconds = 2;
constexpr std::size_t k_token_bytes = 16;
// How long a stopped server still answers 503 on the connections phones keep open, so that
// their next poll learns of the stop; about one keep-alive period.
constexpr auto k_wind_down = std::chrono::seconds(2);

struct LiveServer {
    httplib::Server http;
    std::thread listener;
    std::atomic<bool> listening_done{false};
    std::atomic<bool> stop{false};
    core::Core* core = nullptr;
    std::string token;
    int listen_fd = -1;
    Clock::time_point stopped_at;
};

struct Slot {
    RemoteInfo info;
    std::shared_ptr<LiveServer> server;
};

std::mutex g_slot_mu;
std::optional<Slot> g_slot;

// Stopped servers wait here for the reaper, which ends each after its wind-down time (at once
// when the program shuts down) and joins its threads.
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

void end_server(LiveServer& s) {
    s.http.stop();
    if (s.listener.joinable()) s.listener.join();
}

void reaper_loop() {
    std::unique_lock lock(g_reap_mu);
    for (;;) {
        if (g_retired.empty()) {
            if (g_reap_now) break;
            g_reap_cv.wait(lock);
            continue;
        }
        const auto due = g_retired.front()->stopped_at + k_wind_down;
        if (!g_reap_now && Clock::now() < due) {
            g_reap_cv.wait_until(lock, due);
            continue;
        }
        auto s = std::move(g_retired.front());
        g_retired.pop_front();
        lock.unlock();
        end_server(*s);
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

void configure(LiveServer& s) {
    LiveServer* self = &s;
    s.http.new_task_queue = [] { return new httplib::ThreadPool(k_pool_threads); };
    s.http.set_keep_alive_timeout(k_keep_alive_seconds);
    s.http.set_keep_alive_max_count(100);
    s.http.set_payload_max_length(static_cast<std::size_t>(1ull << 31));
    s.http.set_socket_options([self](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        self->listen_fd = fd;
    });
    // A fault inside a route costs that request an empty 500; nothing of it reaches the phone.
    s.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res = httplib::Response();
        res.status = 500;
        res.set_header("Cache-Control", "no-store");
    });
    s.http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        // The request object is the server's own and not const; what it would do by itself on
        // these headers (ranges, compression, form parsing) is not wanted on any route.
        auto& own = const_cast<httplib::Request&>(req);
        own.ranges.clear();
        own.headers.erase("Accept-Encoding");
        if (self->stop.load()) {
            res.status = 503;
            res.set_header("Cache-Control", "no-store");
            if (has_body(req)) close_after_answer(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (route_request(req, res, *self->core, self->token)) return httplib::Server::HandlerResponse::Handled;
        own.headers.erase("Content-Type");
        own.headers.erase("Content-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.http.set_expect_100_continue_handler([self](const httplib::Request& req, httplib::Response& res) {
        if (self->stop.load()) {
            res.status = 503;
            res.set_header("Cache-Control", "no-store");
            close_after_answer(res);
            return 503;
        }
        return may_send_body(req, res, self->token) ? 100 : res.status;
    });
    // Only uploads that the head checks let through get here, with their body still unread.
    httplib::Server::HandlerWithContentReader upload = [self](const httplib::Request& req, httplib::Response& res,
                                                               const httplib::ContentReader& reader) {
        serve_upload(req, res, *self->core, split_target(req.target).params, reader);
    };
    s.http.Post(".*", upload);
    s.http.Put(".*", upload);
}

// A server that was bound but never served: its socket is closed here, as httplib only closes
// the sockets it listened on.
void release_unserved(LiveServer& s) {
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = -1;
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
    configure(*s);
    errno = 0;
    const int port = s->http.bind_to_any_port("0.0.0.0");
    if (port < 0 || s->listen_fd < 0) {
        const int err = errno != 0 ? errno : EADDRNOTAVAIL;
        // httplib closed the socket it could not bind.
        s->listen_fd = -1;
        return std::unexpected("could not open a port: " + platform::os_error_text(err));
    }
    // httplib listens with a short queue of its own; a second listen only sets the length.
    ::listen(s->listen_fd, k_backlog);

    RemoteInfo info;
    info.port = static_cast<std::uint16_t>(port);
    info.ip = lan_address();
    std::array<unsigned char, k_token_bytes> bytes{};
    if (auto r = util::fill_random(bytes); !r) {
        release_unserved(*s);
        return std::unexpected("random: " + r.error());
    }
    s->token = hex_token(bytes);
    info.url = fmt::format("http://{}:{}/?t={}", info.ip, info.port, s->token);
    auto svg = qr_svg(info.url);
    if (!svg) {
        release_unserved(*s);
        return std::unexpected(svg.error());
    }
    info.qr_svg = std::move(*svg);

    try {
        LiveServer* raw = s.get();
        s->listener = std::thread([raw] {
            raw->http.listen_after_bind();
            raw->listening_done = true;
        });
    } catch (...) {
        release_unserved(*s);
        throw;
    }
    // A stop must find the server serving, or httplib would not end it.
    while (!s->http.is_running() && !s->listening_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
