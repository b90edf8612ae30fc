#include "shell/browser_bridge.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>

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
#include "shell/ui_files.h"
#include "util/failure.h"

namespace orvel::shell {

namespace {

constexpr const char* k_cookie = "orvel_token";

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

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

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
    std::mutex subs_mu;
    std::vector<std::shared_ptr<Subscriber>> subs;

    bool authorised(const httplib::Request& req) const {
        if (auto h = req.get_header_value("X-Orvel-Token"); !h.empty() && same_secret(h, token)) return true;
        if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) return true;
        if (auto c = cookie_value(req, k_cookie); !c.empty() && same_secret(c, token)) return true;
        return false;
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
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });

        server.Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            nlohmann::json args;
            {
                try {
                    args = app::parse_call_body(name, req.get_header_value("Content-Type"), req.body);
                } catch (const std::exception& e) {
                    res.status = 400;
                    res.set_content(nlohmann::json{{"error", std::string(e.what())}}.dump(), "application/json");
                    return;
                }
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
                res.set_content(nlohmann::json{{"error", r.error()}}.dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace),
                                "application/json");
            }
        });

        server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
            auto sub = std::make_shared<Subscriber>();
            {
                std::lock_guard lock(subs_mu);
                subs.push_back(sub);
            }
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream",
                [sub](size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(sub->mu);
                    if (sub->queue.empty()) {
                        sub->cv.wait_for(lock, std::chrono::seconds(15),
                                         [&] { return !sub->queue.empty() || sub->closed; });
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
            apply(protocol::handle_content(*core, cr), res);
        };
        server.Get(R"(/orvel/(.*))", content);

        server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("token") && req.path == "/")
                res.set_header("Set-Cookie",
                               fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", k_cookie, token));
            apply(serve_ui_file(*ctx, req.path), res);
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
    if (!is_loopback(host)) throw Failure(fmt::format("the browser bridge listens on loopback only, not {}", host));
    int bound = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw Failure(fmt::format("cannot listen on {}:{}", host, port));
    return bound;
}

void BrowserBridge::serve() { impl_->server.listen_after_bind(); }

void BrowserBridge::stop() {
    {
        std::lock_guard lock(impl_->subs_mu);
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
