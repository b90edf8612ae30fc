#include "shell/browser_bridge.h"

#include <strings.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/log.h"
#include "app/setup.h"
#include "core/core.h"
#include "net/http_server.h"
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
// Descriptors kept for the program's own files beside the connections.
constexpr rlim_t k_spare_descriptors = 256;
// An event stream writes a comment this often when nothing happens, which also finds
// streams whose reader went away.
constexpr auto k_event_ping = std::chrono::seconds(5);
constexpr std::size_t k_file_piece = 256 * 1024;

// The error answer of /ipc: {"error": text}, the text made valid UTF-8 first.
std::string error_body(std::string_view text) { return app::error_answer_text(text); }

net::ServerResponse json_answer(int status, std::string body) {
    return net::ServerResponse::text(status, std::move(body), "application/json");
}

bool is_html(const protocol::ContentResponse& r) {
    for (const auto& [name, value] : r.headers)
        if (strcasecmp(name.c_str(), "Content-Type") == 0) return value.starts_with("text/html");
    return false;
}

net::ServerResponse refusal(int status, std::string_view text) {
    auto r = net::ServerResponse::text(status, std::string(text), "text/plain; charset=utf-8");
    // The connection may still hold a body nobody read.
    r.close = true;
    return r;
}

// A request as the guard reads it.
class HttpRequestHead final : public RequestHead {
public:
    explicit HttpRequestHead(const net::ServerRequest& req) : req_(req) {}
    std::string_view method() const override { return req_.method; }
    std::string_view path() const override { return req_.path; }
    std::optional<std::string> header(std::string_view name) const override {
        if (auto v = req_.header(name)) return std::string(*v);
        return std::nullopt;
    }
    std::optional<std::string> query(std::string_view name) const override { return req_.param(name); }

private:
    const net::ServerRequest& req_;
};

bool send_file_part(const protocol::FileBody& file, net::BodySink& sink) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.path.c_str(), "rb"), &std::fclose);
    if (!f || std::fseek(f.get(), static_cast<long>(file.offset), SEEK_SET) != 0) return false;
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(file.length, k_file_piece)));
    for (std::uint64_t left = file.length; left > 0;) {
        const std::size_t n = std::fread(buf.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())), f.get());
        if (n == 0 || !sink.write({buf.data(), n})) return false;
        left -= n;
    }
    return true;
}

net::ServerResponse apply(protocol::ContentResponse given) {
    protocol::ContentResponse r = std::move(given);
    if (r.file) {
        // The file was measured a moment ago; when it is gone now, say so before any header
        // promises its bytes.
        if (std::FILE* probe = std::fopen(r.file->path.c_str(), "rb")) {
            std::fclose(probe);
        } else {
            r = protocol::scheme_error_response(404, platform::os_error_text(errno));
        }
    }
    net::ServerResponse res;
    res.status = r.status;
    std::string type = "application/octet-stream";
    for (auto& [k, v] : r.headers) {
        if (strcasecmp(k.c_str(), "Content-Type") == 0) type = std::move(v);
        // The desktop web view needs this header for its custom scheme; over HTTP only the
        // bridge's own origin reads its content.
        else if (strcasecmp(k.c_str(), "Access-Control-Allow-Origin") == 0) continue;
        else res.set_header(std::move(k), std::move(v));
    }
    res.set_header("Content-Type", std::move(type));
    if (r.file) {
        res.stream_length = r.file->length;
        res.stream = [file = *r.file](net::BodySink& sink) { return send_file_part(file, sink); };
    } else {
        res.body = std::move(r.body);
    }
    return res;
}

// One subscriber of /events: a queue the event sink fills and the stream drains.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
};

int max_connections() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
    return static_cast<int>(std::clamp<rlim_t>(lim.rlim_cur, 2 * k_spare_descriptors, 4096 + k_spare_descriptors) -
                            k_spare_descriptors);
}

}  // namespace

struct BrowserBridge::Impl {
    std::shared_ptr<core::Core> core;
    std::shared_ptr<const config::AppContext> ctx;
    std::unique_ptr<ShellCommands> shell;
    BridgeGuard guard;
    int sink_id = 0;
    std::mutex subs_mu;
    std::vector<std::shared_ptr<Subscriber>> subs;
    bool stopped = false;
    net::HttpServer server;
    // Last, so that it is gone first: its jobs use everything above.
    RequestPool pool{k_request_threads, k_max_handed_over};

    Impl(std::shared_ptr<core::Core> c, std::shared_ptr<const config::AppContext> x, std::string token)
        : core(std::move(c)),
          ctx(x),
          shell(std::make_unique<ShellCommands>(std::move(x), browser_shell_handlers())),
          guard(std::move(token)),
          server(limits(), [this](const net::ServerRequest& req) { return check(req); },
                 [this](net::ServerRequest& req) { return answer(req); },
                 [this](std::function<void()> job) { pool.enqueue(std::move(job)); }) {}

    static net::ServerLimits limits() {
        net::ServerLimits l;
        l.max_body = k_max_ipc_body;
        l.max_connections = static_cast<std::size_t>(max_connections());
        return l;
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

    // No route sees a request the guard refuses, and its body is never read.
    std::optional<net::ServerResponse> check(const net::ServerRequest& req) const {
        if (auto r = guard.check(HttpRequestHead(req))) return refusal(r->status, r->text);
        return std::nullopt;
    }

    // Commands, the event stream, content and the interface's files.
    net::ServerResponse answer(net::ServerRequest& req) {
        try {
            if (req.method == "POST") {
                const std::string_view name = std::string_view(req.path).substr(std::min<std::size_t>(5, req.path.size()));
                if (!req.path.starts_with("/ipc/") || name.empty() || name.find('/') != std::string_view::npos)
                    return refusal(404, "not found");
                return answer_call(req, std::string(name));
            }
            if (req.path == "/events") return answer_events();
            if (req.path.starts_with("/orvel/")) return answer_content(req);
            return answer_page(req);
        } catch (const std::exception& e) {
            return json_answer(500, error_body(e.what()));
        } catch (...) {
            return json_answer(500, error_body("internal error"));
        }
    }

    net::ServerResponse answer_call(net::ServerRequest& req, const std::string& name) {
        const std::string type(req.header("Content-Type").value_or(""));
        const bool raw = util::iequals_ascii(std::string_view(type).substr(0, std::min<std::size_t>(type.size(), 24)),
                                             "application/octet-stream");
        if (!raw && !util::is_valid_utf8(req.body)) return json_answer(400, error_body("the request body is not valid UTF-8"));
        nlohmann::json args;
        try {
            args = app::parse_call_body(name, type, req.body);
        } catch (const std::exception& e) {
            return json_answer(400, error_body(e.what()));
        }
        req.body = {};
        auto done = std::make_shared<std::promise<app::CommandResult>>();
        auto fut = done->get_future();
        // The token proves the call comes from the interface this bridge served.
        route_call(*core, *shell, name, std::move(args), config::Caller{},
                   [done](app::CommandResult r) { done->set_value(std::move(r)); });
        app::CommandResult r = fut.get();
        if (!r) return json_answer(400, error_body(r.error()));
        net::ServerResponse res;
        if (const auto raw = app::raw_bytes_of(*r)) {
            res.set_header("Content-Type", std::string(raw->media_type));
            res.body = std::move(static_cast<std::vector<std::uint8_t>&>(r->get_binary()));
            return res;
        }
        res.set_header("Content-Type", "application/json");
        res.body = app::take_answer_text(*r);
        return res;
    }

    net::ServerResponse answer_events() {
        // A stream lasts as long as the page: its thread leaves the request threads.
        if (!RequestPool::hand_over_current()) {
            auto r = refusal(503, "too many open event streams");
            r.set_header("Retry-After", "2");
            return r;
        }
        // Subscribed before the head goes out, so no event after it is missed; unsubscribed
        // once the answer is done with, streamed or not (HEAD).
        struct Subscription {
            Impl& impl;
            std::shared_ptr<Subscriber> sub = std::make_shared<Subscriber>();
            explicit Subscription(Impl& i) : impl(i) {
                std::lock_guard lock(impl.subs_mu);
                if (impl.stopped) sub->closed = true;
                impl.subs.push_back(sub);
            }
            ~Subscription() {
                std::lock_guard lock(impl.subs_mu);
                std::erase(impl.subs, sub);
            }
        };
        auto subscription = std::make_shared<Subscription>(*this);
        net::ServerResponse res;
        res.set_header("Content-Type", "text/event-stream");
        res.set_header("Cache-Control", "no-cache");
        res.stream = [subscription](net::BodySink& sink) { return stream_events(*subscription->sub, sink); };
        return res;
    }

    static bool stream_events(Subscriber& sub, net::BodySink& sink) {
        for (;;) {
            std::unique_lock lock(sub.mu);
            if (sub.queue.empty())
                sub.cv.wait_for(lock, k_event_ping, [&] { return !sub.queue.empty() || sub.closed; });
            if (sub.closed) return false;
            if (sub.queue.empty()) {
                lock.unlock();
                if (!sink.write(": ping\n\n")) return false;
                continue;
            }
            std::string frame = std::move(sub.queue.front());
            sub.queue.pop_front();
            lock.unlock();
            if (!sink.write(frame)) return false;
        }
    }

    net::ServerResponse answer_content(const net::ServerRequest& req) {
        protocol::ContentRequest cr;
        cr.method = req.method;
        cr.path = req.path.substr(7);
        for (const auto& [k, v] : req.headers) cr.headers.emplace_back(k, v);
        if (!is_slow_content(cr.path)) return apply(protocol::handle_content(*core, cr));
        // A page may wait long for its extraction: it runs on the slow-content threads, and
        // this thread leaves the request threads while it waits.
        if (!RequestPool::hand_over_current()) {
            auto r = refusal(503, "busy");
            r.set_header("Retry-After", "1");
            return r;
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
        return apply(fut.get());
    }

    net::ServerResponse answer_page(const net::ServerRequest& req) {
        const std::string& token = guard.token();
        protocol::ContentResponse page = serve_ui_file(*ctx, req.path);
        // The interface sends the token in a header with every command; the page it runs in
        // carries it (only a page of this origin can read it).
        // Only the HTML page: a script or style may hold the same text, and must arrive unchanged.
        if (page.status == 200 && !page.file && is_html(page)) {
            const auto head = page.body.find("<head>");
            if (head != std::string::npos)
                page.body.insert(head + 6, fmt::format(R"(<meta name="orvel-token" content="{}">)", token));
        }
        net::ServerResponse res = apply(std::move(page));
        if (req.param("token") && req.path == "/")
            res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", k_token_cookie, token));
        return res;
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
    const int bound = impl_->server.bind(host, port);
    if (bound <= 0) throw Failure(fmt::format("cannot listen on {}:{}", host, port));
    const bool v6 = host.find(':') != std::string::npos;
    impl_->guard.set_hosts({v6 ? fmt::format("[{}]:{}", host, bound) : fmt::format("{}:{}", host, bound),
                            fmt::format("localhost:{}", bound)});
    return bound;
}

void BrowserBridge::serve() { impl_->server.serve(); }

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
    // Every open connection takes a descriptor: take as many as the system allows.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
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
