#include "shell/browser_bridge.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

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
#include "shell/bridge_guard.h"
#include "shell/bridge_pool.h"
#include "shell/shell_commands.h"
#include "shell/slow_content.h"
#include "shell/ui_files.h"
#include "util/failure.h"
#include "util/unicode.h"

namespace orvel::shell {

namespace {

// Request threads; long-lived answers (event streams, slow content) hand theirs over, up to
// k_max_handed_over at once.
constexpr std::size_t k_request_threads = 32;
constexpr std::size_t k_max_handed_over = 64;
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

// The request pool as the server library takes it.
class PoolQueue final : public httplib::TaskQueue {
public:
    PoolQueue() : pool_(k_request_threads, k_max_handed_over) {}
    void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
    void shutdown() override { pool_.shutdown(); }

private:
    RequestPool pool_;
};

// A request of the server library as the guard reads it.
class HttpRequestHead final : public RequestHead {
public:
    explicit HttpRequestHead(const httplib::Request& req) : req_(req) {}
    std::string_view method() const override { return req_.method; }
    std::string_view path() const override { return req_.path; }
    std::optional<std::string> header(std::string_view name) const override {
        const std::string key(name);
        if (!req_.has_header(key)) return std::nullopt;
        return req_.get_header_value(key);
    }
    std::optional<std::string> query(std::string_view name) const override {
        const std::string key(name);
        if (!req_.has_param(key)) return std::nullopt;
        return req_.get_param_value(key);
    }

private:
    const httplib::Request& req_;
};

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
    BridgeGuard guard;
    httplib::Server server;
    int sink_id = 0;
    int listen_socket = -1;
    std::mutex subs_mu;
    std::vector<std::shared_ptr<Subscriber>> subs;
    bool stopped = false;

    Impl(std::shared_ptr<core::Core> c, std::shared_ptr<const config::AppContext> x, std::string token)
        : core(std::move(c)),
          ctx(x),
          shell(std::make_unique<ShellCommands>(std::move(x), browser_shell_handlers())),
          guard(std::move(token)) {
        accept_connections();
        guard_requests();
        routes();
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

    // Accepting connections: the request threads, the limits of a connection and the
    // listening socket's options.
    void accept_connections() {
        server.new_task_queue = [] { return new PoolQueue(); };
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
    }

    // Guarding: no route sees a request the guard refuses.
    void guard_requests() {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (auto r = guard.check(HttpRequestHead(req))) {
                refuse(res, r->status, r->text);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Compressing on loopback only costs time: the server library would re-encode every
            // answer (the interface's files, a whole library list) with Brotli at its slowest
            // setting. Without the header it sends the bytes as they are.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

    // Answering: commands, the event stream, content and the interface's files.
    void routes() {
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
        server.Post(R"(/ipc/([^/]+))",
                    [this](const httplib::Request& req, httplib::Response& res) { answer_call(req, res); });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& res) { answer_events(res); });
        server.Get(R"(/orvel/(.*))",
                   [this](const httplib::Request& req, httplib::Response& res) { answer_content(req, res); });
        server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) { answer_page(req, res); });
    }

    void answer_call(const httplib::Request& req, httplib::Response& res) {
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
        if (r && app::raw_bytes_of(*r)) {
            const auto raw = *app::raw_bytes_of(*r);
            res.status = 200;
            res.set_content(reinterpret_cast<const char*>(raw.bytes.data()), raw.bytes.size(),
                            std::string(raw.media_type));
        } else if (r) {
            res.status = 200;
            std::string dumped;
            const std::string_view text = app::answer_text_view(*r, dumped);
            res.set_content(text.data(), text.size(), "application/json");
        } else {
            res.status = 400;
            res.set_content(error_body(r.error()), "application/json");
        }
    }

    void answer_events(httplib::Response& res) {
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
    }

    void answer_content(const httplib::Request& req, httplib::Response& res) {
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
    }

    void answer_page(const httplib::Request& req, httplib::Response& res) {
        const std::string& token = guard.token();
        if (req.has_param("token") && req.path == "/")
            res.set_header("Set-Cookie",
                           fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", k_token_cookie, token));
        protocol::ContentResponse page = serve_ui_file(*ctx, req.path);
        // The interface sends the token in a header with every command; the page it runs in
        // carries it (only a page of this origin can read it).
        if (page.status == 200 && !page.file) {
            const auto head = page.body.find("<head>");
            if (head != std::string::npos)
                page.body.insert(head + 6, fmt::format(R"(<meta name="orvel-token" content="{}">)", token));
        }
        apply(page, res);
    }
};

BrowserBridge::BrowserBridge(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> ctx,
                             std::string token)
    : impl_(std::make_unique<Impl>(std::move(core), std::move(ctx), std::move(token))) {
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
    impl_->guard.set_hosts({v6 ? fmt::format("[{}]:{}", host, bound) : fmt::format("{}:{}", host, bound),
                            fmt::format("localhost:{}", bound)});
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

const std::string& BrowserBridge::token() const { return impl_->guard.token(); }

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
