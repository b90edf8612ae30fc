#include "shell/browser_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/log.h"
#include "app/setup.h"
#include "core/core.h"
#include "platform/platform.h"
#include "config/app_context.h"
#include "protocol/content.h"
#include "shell/shell_commands.h"
#include "shell/slow_content.h"
#include "shell/ui_files.h"
#include "util/failure.h"
#include "util/unicode.h"

namespace orvel::shell {

namespace {

constexpr const char* k_cookie = "orvel_token";

// Request threads; long-lived answers (event streams, slow content) hand theirs over, up to
// k_max_handed_over at once.
constexpr std::size_t k_request_threads = 32;
constexpr std::size_t k_max_handed_over = 64;
// The biggest body a command takes: a Base64 picture or file the interface saves
// (annot_save_bytes), settings, highlight texts. Nothing else takes a body.
constexpr std::size_t k_max_ipc_body = 64ull << 20;
// A browser opens a burst of connections at a page load; the kernel holds them until a
// thread takes them.
constexpr int k_listen_backlog = 512;
// Idle connections: one that has sent nothing is not handed to a thread for this long
// (TCP_DEFER_ACCEPT) and a kept-alive one closes after the keep-alive time.
constexpr int k_defer_accept_seconds = 2;
constexpr time_t k_keep_alive_seconds = 2;
constexpr time_t k_read_timeout_seconds = 5;
// An event stream writes a comment this often when nothing happens, which also finds
// streams whose reader went away.
constexpr auto k_event_ping = std::chrono::seconds(5);

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
    std::string all = req.get_header_value("Cookie");
    std::string_view s(all);
    while (!s.empty()) {
        auto semi = s.find(';');
        std::string_view part = s.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        s.remove_prefix(semi + 1);
    }
    return {};
}

// Only literal loopback addresses: 127.0.0.0/8 in dotted form, ::1 (and ::ffff:127.x.y.z).
// A name is never taken, even one that starts like an address ("127.example.com").
bool is_loopback_literal(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The error answer of /ipc: {"error": text}, the text made valid UTF-8 first.
std::string error_body(std::string_view text) {
    return nlohmann::json{{"error", util::to_valid_utf8(text)}}.dump();
}

void refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
    // The connection may still hold a body nobody read.
    res.set_header("Connection", "close");
}

// The request threads. A thread serving an answer that lasts (an event stream, a comic page
// waiting for its extraction) hands itself over: it leaves the pool's count, a fresh thread
// takes its place, and it ends once its connection is done. So those answers never take the
// threads that commands and other content need.
class RequestPool final : public httplib::TaskQueue {
public:
    RequestPool(std::size_t threads, std::size_t max_handed_over) : max_handed_over_(max_handed_over) {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < threads; ++i) start_thread();
    }
    ~RequestPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

    void shutdown() override {
        std::list<std::thread> all;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            all.swap(threads_);
        }
        cv_.notify_all();
        for (auto& t : all)
            if (t.joinable()) t.join();
    }

    // On a thread of this pool: hands the thread over (see above). False when the pool
    // already has max_handed_over threads handed over, or when called elsewhere.
    static bool hand_over_current() {
        RequestPool* pool = t_pool;
        if (!pool) return false;
        if (t_handed_over) return true;
        std::lock_guard lock(pool->mu_);
        if (pool->stopping_ || pool->handed_over_ >= pool->max_handed_over_) return false;
        ++pool->handed_over_;
        t_handed_over = true;
        pool->reap();
        pool->start_thread();
        return true;
    }

private:
    void start_thread() {
        threads_.emplace_back([this] { work(); });
    }

    // Joins the handed-over threads that have ended. Holds mu_.
    void reap() {
        for (auto id : ended_) {
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == id) {
                    it->join();
                    threads_.erase(it);
                    break;
                }
            }
        }
        ended_.clear();
    }

    void work() {
        t_pool = this;
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (stopping_ && jobs_.empty()) break;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
            if (t_handed_over) {
                std::lock_guard lock(mu_);
                --handed_over_;
                if (!stopping_) ended_.push_back(std::this_thread::get_id());
                break;
            }
        }
        t_pool = nullptr;
    }

    static thread_local RequestPool* t_pool;
    static thread_local bool t_handed_over;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    std::size_t handed_over_ = 0;
    const std::size_t max_handed_over_;
    bool stopping_ = false;
};

thread_local RequestPool* RequestPool::t_pool = nullptr;
thread_local bool RequestPool::t_handed_over = false;

void apply(const protocol::ContentResponse& given, httplib::Response& res) {
    protocol::ContentResponse failed;
    const protocol::ContentResponse* answer = &given;
    if (given.file) {
        // The file was measured a moment ago; when it is gone now, say so before any header
        // promises its bytes.
        if (std::FILE* probe = std::fopen(given.file->path.c_str(), "rb")) {
            std::fclose(probe);
        } else {
            failed = protocol::scheme_error_response(404, platform::os_error_text(errno));
            answer = &failed;
        }
    }
    const protocol::ContentResponse& r = *answer;
    res.status = r.status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : r.headers) {
        if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
        // The desktop web view needs this header for its custom scheme; over HTTP only the
        // bridge's own origin reads its content.
        else if (strcasecmp(k.c_str(), "Access-Control-Allow-Origin") == 0) continue;
        // The server library writes a file body's length itself.
        else if (r.file && strcasecmp(k.c_str(), "Content-Length") == 0) continue;
        else res.set_header(k, v);
    }
    if (r.file) {
        auto file = *r.file;
        res.set_content_provider(
            file.length, type,
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                FILE* f = std::fopen(file.path.c_str(), "rb");
                if (!f) return false;
                if (std::fseek(f, static_cast<long>(file.offset + offset), SEEK_SET) != 0) {
                    std::fclose(f);
                    return false;
                }
                std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                size_t left = length;
                bool ok = true;
                while (left > 0 && ok) {
                    size_t n = std::fread(buf.data(), 1, std::min(left, buf.size()), f);
                    if (n == 0) { ok = false; break; }
                    ok = sink.write(buf.data(), n);
                    left -= n;
                }
                std::fclose(f);
                return ok;
            });
    } else {
        res.set_content(r.body, type);
    }
}

// One subscriber of /events: a queue the event sink fills and the stream drains.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
};

}  // namespace

struct BrowserBridge::Impl {
    std::shared_ptr<core::Core> core;
    std::shared_ptr<const config::AppContext> ctx;
    std::unique_ptr<ShellCommands> shell;
    std::string token;
    httplib::Server server;
    int sink_id = 0;
    int listen_socket = -1;
    // The Host values this bridge answers ("127.0.0.1:PORT", "localhost:PORT"); set by bind.
    std::vector<std::string> hosts;
    std::mutex subs_mu;
    std::vector<std::shared_ptr<Subscriber>> subs;
    bool stopped = false;

    bool token_matches(const httplib::Request& req, bool header_only) const {
        if (auto h = req.get_header_value("X-Orvel-Token"); !h.empty() && same_secret(h, token)) return true;
        if (header_only) return false;
        if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) return true;
        if (auto c = cookie_value(req, k_cookie); !c.empty() && same_secret(c, token)) return true;
        return false;
    }

    bool own_host(std::string_view host) const {
        for (const auto& h : hosts)
            if (util::iequals_ascii(h, host)) return true;
        return false;
    }

    // Every check a request passes before anything of its body is read: the Host is this
    // bridge's own address (no DNS rebinding), an Origin is this bridge's own origin, the
    // method fits the path, the token is there (commands need it in the header: a cookie
    // alone is sent by any page of any port of this machine), and the body fits its cap.
    std::optional<std::pair<int, std::string>> refusal(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        if (!own_host(host)) return std::pair{403, std::string("unknown host")};
        if (req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (!(origin.size() > 7 && util::iequals_ascii(std::string_view(origin).substr(0, 7), "http://") &&
                  own_host(std::string_view(origin).substr(7))))
                return std::pair{403, std::string("foreign origin")};
        }
        const bool ipc = req.path.starts_with("/ipc/");
        const bool head_or_get = req.method == "GET" || req.method == "HEAD";
        if (ipc ? req.method != "POST" : !head_or_get) return std::pair{405, std::string("method not allowed")};
        if (!token_matches(req, ipc)) return std::pair{403, std::string("forbidden")};
        const bool chunked = util::iequals_ascii(req.get_header_value("Transfer-Encoding"), "chunked");
        const std::size_t cap = ipc ? k_max_ipc_body : 0;
        if (req.has_header("Content-Length")) {
            const std::string text = req.get_header_value("Content-Length");
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno == ERANGE || text.front() == '-')
                return std::pair{400, std::string("bad Content-Length")};
            if (n > cap) return std::pair{413, fmt::format("the body is larger than {} bytes", cap)};
        } else if (chunked && cap == 0) {
            return std::pair{413, std::string("this route takes no body")};
        }
        return std::nullopt;
    }

    void broadcast(const std::string& name, const std::string& payload) {
        std::string frame = fmt::format("event: {}\ndata: {}\n\n", name, payload);
        std::lock_guard lock(subs_mu);
        for (auto& s : subs) {
            std::lock_guard l(s->mu);
            s->queue.push_back(frame);
            s->cv.notify_one();
        }
    }

    void routes() {
        server.new_task_queue = [] { return new RequestPool(k_request_threads, k_max_handed_over); };
        // A chunked body is cut off here; a body with a length is refused before it is read.
        server.set_payload_max_length(k_max_ipc_body);
        server.set_keep_alive_timeout(k_keep_alive_seconds);
        server.set_read_timeout(k_read_timeout_seconds, 0);
        server.set_socket_options([this](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            int defer = k_defer_accept_seconds;
            ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
            listen_socket = sock;
        });
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string text = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(error_body(text), "application/json");
        });
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (auto r = refusal(req)) {
                refuse(res, r->first, r->second);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Compressing on loopback only costs time: the server library would re-encode every
            // answer (the interface's files, a whole library list) with Brotli at its slowest
            // setting. Without the header it sends the bytes as they are.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            return httplib::Server::HandlerResponse::Unhandled;
        });

        server.Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            const std::string type = req.get_header_value("Content-Type");
            const bool raw = util::iequals_ascii(std::string_view(type).substr(0, std::min<std::size_t>(type.size(), 24)),
                                     "application/octet-stream");
            if (!raw && !util::is_valid_utf8(req.body)) {
                res.status = 400;
                res.set_content(error_body("the request body is not valid UTF-8"), "application/json");
                return;
            }
            nlohmann::json args;
            try {
                args = app::parse_call_body(name, type, req.body);
            } catch (const std::exception& e) {
                res.status = 400;
                res.set_content(error_body(e.what()), "application/json");
                return;
            }
            auto done = std::make_shared<std::promise<app::CommandResult>>();
            auto fut = done->get_future();
            // The token proves the call comes from the interface this bridge served.
            route_call(*core, *shell, name, std::move(args), config::Caller{},
                       [done](const app::CommandResult& r) { done->set_value(r); });
            app::CommandResult r = fut.get();
            if (r) {
                res.status = 200;
                std::string dumped;
                const std::string_view text = app::answer_text_view(*r, dumped);
                res.set_content(text.data(), text.size(), "application/json");
            } else {
                res.status = 400;
                res.set_content(error_body(r.error()), "application/json");
            }
        });

        server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
            // A stream lasts as long as the page: its thread leaves the request threads.
            if (!RequestPool::hand_over_current()) {
                refuse(res, 503, "too many open event streams");
                res.set_header("Retry-After", "2");
                return;
            }
            auto sub = std::make_shared<Subscriber>();
            {
                std::lock_guard lock(subs_mu);
                if (stopped) sub->closed = true;
                subs.push_back(sub);
            }
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream",
                [sub](size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(sub->mu);
                    if (sub->queue.empty()) {
                        sub->cv.wait_for(lock, k_event_ping, [&] { return !sub->queue.empty() || sub->closed; });
                    }
                    if (sub->closed) return false;
                    if (sub->queue.empty()) {
                        static const char ping[] = ": ping\n\n";
                        return sink.write(ping, sizeof ping - 1);
                    }
                    std::string frame = std::move(sub->queue.front());
                    sub->queue.pop_front();
                    lock.unlock();
                    return sink.write(frame.data(), frame.size());
                },
                [this, sub](bool) {
                    std::lock_guard lock(subs_mu);
                    std::erase(subs, sub);
                });
        });

        auto content = [this](const httplib::Request& req, httplib::Response& res) {
            protocol::ContentRequest cr;
            cr.method = req.method;
            cr.path = req.matches[1];
            for (const auto& [k, v] : req.headers) cr.headers.emplace_back(k, v);
            // The content handler answers ranges itself; the server library would otherwise cut
            // the already cut slice again and add a second Content-Range. The request object is
            // the server's own, mutable one.
            const_cast<httplib::Request&>(req).ranges.clear();
            if (!is_slow_content(cr.path)) {
                apply(protocol::handle_content(*core, cr), res);
                return;
            }
            // A page may wait long for its extraction: it runs on the slow-content threads, and
            // this thread leaves the request threads while it waits.
            if (!RequestPool::hand_over_current()) {
                refuse(res, 503, "busy");
                res.set_header("Retry-After", "1");
                return;
            }
            auto done = std::make_shared<std::promise<protocol::ContentResponse>>();
            auto fut = done->get_future();
            run_slow_content([this, done, cr = std::move(cr)] {
                try {
                    done->set_value(protocol::handle_content(*core, cr));
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
            });
            apply(fut.get(), res);
        };
        server.Get(R"(/orvel/(.*))", content);

        server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("token") && req.path == "/")
                res.set_header("Set-Cookie",
                               fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", k_cookie, token));
            protocol::ContentResponse page = serve_ui_file(*ctx, req.path);
            // The interface sends the token in a header with every command; the page it runs in
            // carries it (only a page of this origin can read it).
            if (page.status == 200 && !page.file) {
                const auto head = page.body.find("<head>");
                if (head != std::string::npos)
                    page.body.insert(head + 6, fmt::format(R"(<meta name="orvel-token" content="{}">)", token));
            }
            apply(page, res);
        });
    }
};

BrowserBridge::BrowserBridge(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> ctx,
                             std::string token)
    : impl_(std::make_unique<Impl>()) {
    impl_->core = std::move(core);
    impl_->ctx = ctx;
    impl_->shell = std::make_unique<ShellCommands>(std::move(ctx), browser_shell_handlers());
    impl_->token = std::move(token);
    impl_->routes();
    impl_->sink_id = app::add_event_sink(
        [impl = impl_.get()](const std::string& name, const std::string& payload) { impl->broadcast(name, payload); });
}

BrowserBridge::~BrowserBridge() {
    app::remove_event_sink(impl_->sink_id);
    stop();
}

int BrowserBridge::bind(const std::string& host, int port) {
    if (!is_loopback_literal(host))
        throw Failure(fmt::format("the browser bridge listens on loopback only, not {}", host));
    int bound = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw Failure(fmt::format("cannot listen on {}:{}", host, port));
    // The server library listens with a backlog of a handful; a second listen() widens it.
    if (impl_->listen_socket >= 0) ::listen(impl_->listen_socket, k_listen_backlog);
    const bool v6 = host.find(':') != std::string::npos;
    impl_->hosts = {v6 ? fmt::format("[{}]:{}", host, bound) : fmt::format("{}:{}", host, bound),
                    fmt::format("localhost:{}", bound)};
    return bound;
}

void BrowserBridge::serve() { impl_->server.listen_after_bind(); }

void BrowserBridge::stop() {
    {
        std::lock_guard lock(impl_->subs_mu);
        impl_->stopped = true;
        for (auto& s : impl_->subs) {
            std::lock_guard l(s->mu);
            s->closed = true;
            s->cv.notify_all();
        }
    }
    impl_->server.stop();
}

const std::string& BrowserBridge::token() const { return impl_->token; }

int run_browser_bridge(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> ctx,
                       const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "--serve expects HOST:PORT, for example 127.0.0.1:0\n");
        return 2;
    }
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = std::atoi(address.c_str() + colon + 1);
    // No window here, and no single instance: bridges of separate data folders run side by side.
    app::run_setup_step(core);
    BrowserBridge bridge(std::move(core), std::move(ctx), platform::random_hex(16));
    int bound = 0;
    try {
        bound = bridge.bind(host, port);
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    app::log_info(fmt::format("browser bridge listening on {}:{}", host, bound));
    std::printf("serving http://%s:%d/?token=%s\n", host.c_str(), bound, bridge.token().c_str());
    std::fflush(stdout);
    bridge.serve();
    return 0;
}

}  // namespace orvel::shell
