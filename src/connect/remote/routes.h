#pragma once
// The phone remote's request handling: the target's path and query, the token check, the
// dispatch to the routes, and the answers they share.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace orvel::core {
class Core;
}

namespace orvel::connect::remote {

using Params = std::map<std::string, std::string, std::less<>>;

// "+" becomes a space, then "%XX" becomes its byte; the result is made valid UTF-8.
std::string decode_query_component(std::string_view raw);
// Percent-decoding alone ("+" stays "+"), made valid UTF-8.
std::string decode_path(std::string_view raw);
// Pairs split at "&" and the first "="; a later name replaces an earlier one.
Params parse_query(std::string_view raw_query);
std::optional<std::string> query_param(const Params& params, std::string_view name);

struct Target {
    std::string path;  // decoded
    Params params;
};
Target split_target(std::string_view target);

enum class Route { Page, State, Books, Cover, File, Cmd, Upload, NotFound };
Route route_of(std::string_view method, std::string_view path);
inline constexpr std::string_view k_cover_prefix = "/api/cover/";
inline constexpr std::string_view k_file_prefix = "/api/file/";

// Answers shared by the routes.
net::ServerResponse text_response(int status, std::string_view text);
net::ServerResponse json_text_response(std::string json);
// A refusal sent while the request's body may still be unread: the connection closes after
// it, so the unread bytes are never taken for a next request.
net::ServerResponse closing_text_response(int status, std::string_view text);
// The empty answers of a stopped server (503) and of a route that failed (500).
net::ServerResponse empty_response(int status);

// The upload limit: 2^31 bytes, lowered by tests.
std::uint64_t upload_limit();
class ScopedUploadLimit {
public:
    explicit ScopedUploadLimit(std::uint64_t limit);
    ~ScopedUploadLimit();
    ScopedUploadLimit(const ScopedUploadLimit&) = delete;
    ScopedUploadLimit& operator=(const ScopedUploadLimit&) = delete;

private:
    std::uint64_t previous_;
};

// The checks a request's head alone decides, made before any of its body is read (on the
// server's I/O thread, so nothing here blocks): the token, and an upload's name, type and
// declared size. The refusal, or nothing when the request goes on to route_request.
std::optional<net::ServerResponse> check_head(const net::ServerRequest& req, std::string_view token);
// Answers a whole request: the token check, then the route.
net::ServerResponse route_request(net::ServerRequest& req, core::Core& core, std::string_view token);
// An upload's head checks (name, type, declared size) on their own.
std::optional<net::ServerResponse> upload_head_refusal(const net::ServerRequest& req, const Params& params);

// The routes (library_routes.cpp, state_routes.cpp).
net::ServerResponse serve_page();
net::ServerResponse serve_book_list(core::Core& core, const Params& params);
net::ServerResponse serve_cover(core::Core& core, std::string_view id);
net::ServerResponse serve_book_file(core::Core& core, std::string_view id);
net::ServerResponse serve_state();
net::ServerResponse serve_command(const Params& params);
net::ServerResponse serve_upload(net::ServerRequest& req, core::Core& core, const Params& params);

// Whether the book exists and the library would list it now.
bool book_visible(core::Core& core, std::string_view id);
// The Content-Disposition value of an attachment named `name`.
std::string attachment_disposition(std::string_view name);
// The name an upload is stored under: sanitized, then cut in bytes so that its temporary name
// and its numbered variants fit one file name.
std::string upload_file_name(std::string_view requested);
// The temporary file of an upload named `name`, the `number`th at `ms`.
std::string upload_temporary_name(std::string_view name, std::uint64_t ms, std::uint64_t number);

}  // namespace orvel::connect::remote
