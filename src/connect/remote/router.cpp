/*
 * Takes a phone's request through two stages: check_head judges it by its head alone, and
 * route_request later answers it in full. Both split the target and compare the token before they
 * look at the route, so a wrong token gets 403 even on an unknown path. The answer builders here
 * forbid caching, and the closing ones also end the connection. The upload limit is one
 * process-wide atomic.
 */
#include "connect/remote/routes.h"

#include <atomic>

#include "app/i18n.h"
#include "util/secret.h"

namespace orvel::connect::remote {

namespace {

constexpr std::string_view k_text_type = "text/plain; charset=utf-8";
// 2147483648 bytes; the ull suffix matters, as this shift does not fit a 32-bit int.
constexpr std::uint64_t k_upload_limit = 1ull << 31;
std::atomic<std::uint64_t> g_upload_limit{k_upload_limit};

}  // namespace

net::ServerResponse text_response(int status, std::string_view text) {
    auto res = net::ServerResponse::text(status, std::string(text), k_text_type);
    res.set_header("Cache-Control", "no-store");
    return res;
}

net::ServerResponse json_text_response(std::string json) {
    auto res = net::ServerResponse::text(200, std::move(json), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    return res;
}

net::ServerResponse closing_text_response(int status, std::string_view text) {
    auto res = text_response(status, text);
    res.close = true;
    return res;
}

net::ServerResponse empty_response(int status) {
    net::ServerResponse res;
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.close = true;
    return res;
}

std::uint64_t upload_limit() { return g_upload_limit.load(); }
// The exchange sets the new limit and remembers the old one in one step; nested scopes have to end
// in reverse order to restore it.
ScopedUploadLimit::ScopedUploadLimit(std::uint64_t limit) : previous_(g_upload_limit.exchange(limit)) {}
ScopedUploadLimit::~ScopedUploadLimit() { g_upload_limit.store(previous_); }

namespace {

bool token_ok(const Params& params, std::string_view token) {
    auto t = query_param(params, "t");
    return t && util::same_secret(*t, token);
}

}  // namespace

std::optional<net::ServerResponse> check_head(const net::ServerRequest& req, std::string_view token) {
    Target t = split_target(req.target);
    if (!token_ok(t.params, token)) return closing_text_response(403, app::translate("remote.badToken"));
    // Other routes pass on the token alone; an unknown path gets its 404 from route_request.
    if (route_of(req.method, t.path) == Route::Upload) return upload_head_refusal(req, t.params);
    return std::nullopt;
}

net::ServerResponse route_request(net::ServerRequest& req, core::Core& core, std::string_view token) {
    Target t = split_target(req.target);
    if (!token_ok(t.params, token)) return closing_text_response(403, app::translate("remote.badToken"));
    switch (route_of(req.method, t.path)) {
    case Route::Page: return serve_page();
    case Route::State: return serve_state();
    case Route::Books: return serve_book_list(core, t.params);
    // Cutting the prefix relies on route_of having matched it: "/api/cover/b7" leaves "b7", while
    // a path shorter than the prefix would make substr throw.
    case Route::Cover: return serve_cover(core, std::string_view(t.path).substr(k_cover_prefix.size()));
    case Route::File: return serve_book_file(core, std::string_view(t.path).substr(k_file_prefix.size()));
    case Route::Cmd: return serve_command(t.params);
    case Route::Upload: return serve_upload(req, core, t.params);
    case Route::NotFound: break;
    }
    return text_response(404, "not found");
}

}  // namespace orvel::connect::remote
