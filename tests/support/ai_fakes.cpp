/*
 * Implements the loopback fake for the AI services. Every GET and POST lands in `answer`, which
 * records the request, picks the next canned reply for its route and sends it whole or as a
 * stream. Delays, pauses and silent streams all wait through `wait_released`, so a single
 * `release` ends them together.
 */
#include "support/ai_fakes.h"

#include <memory>

#include "support/test_support.h"

namespace orvel::test {

std::string ai_fixture(const std::string& file) {
    return read_file(std::filesystem::path(ORVEL_SOURCE_DIR) / "tests/fixtures/ai" / file);
}

FakeReply fixture_reply(const std::string& file, int status, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.body = ai_fixture(file);
    r.content_type = std::move(content_type);
    return r;
}

// "abcde" in pieces of 2 gives "ab", "cd", "e". The size must be above 0, or the loop would not
// advance; empty text gives no pieces.
std::vector<std::string> split_every(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
    return out;
}

std::string SeenAiRequest::header(const std::string& name) const {
    // Header names are compared without regard to case. The first match wins, and a missing header
    // reads as empty.
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

AiFakes::AiFakes() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.server.Get(".*", handler);
    server_.server.Post(".*", handler);
    server_.start();
}

// Wakes waiting handlers before the members go. `server_` is declared last and so destroyed first,
// while the mutex and condition variable the handlers use still exist.
AiFakes::~AiFakes() { release(); }

void AiFakes::release() {
    {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

bool AiFakes::wait_released(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // True once released, false when the full time has passed. The flag is never cleared, so later
    // waits return at once.
    return cv_.wait_for(lock, d, [this] { return released_; });
}

void AiFakes::route(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = std::move(replies);
    // Setting a route again starts its replies from the first one.
    taken_[method + " " + path] = 0;
}

std::string AiFakes::url() const {
    std::string u = server_.url("");
    return u;
}

std::vector<SeenAiRequest> AiFakes::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

std::size_t AiFakes::count(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : seen_) n += r.path == path;
    return n;
}

void AiFakes::answer(const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    {
        std::lock_guard lock(mu_);
        std::string query;
        if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
        // Recorded before the route lookup, so requests answered with 404 are counted as well.
        seen_.push_back({req.method, req.path, query, req.body, req.headers});
        auto it = routes_.find(req.method + " " + req.path);
        if (it == routes_.end() || it->second.empty()) {
            res.status = 404;
            res.set_content(R"({"error":{"code":404,"message":"Not Found","status":"NOT_FOUND"}})", "application/json");
            return;
        }
        std::size_t& n = taken_[it->first];
        // With two replies, successive requests take index 0, 1, 1, and so on. The reply is copied
        // so the lock can be dropped before any wait, since `wait_released` takes the same mutex.
        reply = it->second[std::min(n, it->second.size() - 1)];
        ++n;
    }
    // A release during the delay answers 503 in place of the planned reply.
    if (reply.delay.count() > 0 && wait_released(reply.delay)) {
        res.status = 503;
        return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunks.empty() && !reply.silent) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    // The provider runs after this function has returned, so the pieces and the position are
    // shared with it rather than held as locals.
    auto pieces = std::make_shared<std::vector<std::string>>(reply.chunks);
    if (pieces->empty() && !reply.body.empty()) pieces->push_back(reply.body);
    auto next = std::make_shared<std::size_t>(0);
    const auto pause = reply.pause;
    const bool silent = reply.silent;
    res.set_chunked_content_provider(reply.content_type, [this, pieces, next, pause, silent](std::size_t,
                                                                                          httplib::DataSink& sink) {
        if (*next < pieces->size()) {
            // Pauses fall between pieces, not before the first. Each call sends one piece, and a
            // release cuts the pause short.
            if (*next > 0 && pause.count() > 0) wait_released(pause);
            const std::string& p = (*pieces)[(*next)++];
            if (!sink.write(p.data(), p.size())) return false;
            return true;
        }
        if (silent) {
            // Silent until released or the client goes away.
            while (!wait_released(std::chrono::milliseconds(20)))
                if (!sink.is_writable()) return false;
        }
        sink.done();
        return true;
    });
}

}  // namespace orvel::test
