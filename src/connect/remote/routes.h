#pragma once
// The phone remote's request handling: the target's path and query, the token check, the
// dispatch to the routes, and the answers they share. httplib stays out of this header.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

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
void text_response(httplib::Response& res, int status, std::string_view text);
void json_text_response(httplib::Response& res, std::string json);
// A refusal sent while the request's body is still unread: the connection closes after it,
// so the unread bytes are never taken for a next request.
void closing_text_response(httplib::Response& res, int status, std::string_view text);
// The same for an answer already written into res.body (which may be empty).
void close_after_answer(httplib::Response& res);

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

// Whether the request announces a body (a length above 0, or any transfer coding).
bool has_body(const httplib::Request& req);
// Whether the server reads the body as chunks.
bool is_chunked(const httplib::Request& req);

// Answers a request from its head: the token check, then the route. An upload that the head
// allows is left for serve_upload, which reads its body; that answers false.
bool route_request(const httplib::Request& req, httplib::Response& res, core::Core& core, std::string_view token);
// The head checks of a request that waits for "100 Continue": true when it may send its body,
// else the refusal is written into res.
bool may_send_body(const httplib::Request& req, httplib::Response& res, std::string_view token);
// An upload's head checks (name, type, declared size) on their own; true when it may go on.
bool upload_head_ok(const httplib::Request& req, const Params& params, httplib::Response& res);

// The routes (library_routes.cpp, state_routes.cpp).
void serve_page(httplib::Response& res);
void serve_book_list(httplib::Response& res, core::Core& core, const Params& params);
void serve_cover(httplib::Response& res, core::Core& core, std::string_view id);
void serve_book_file(httplib::Response& res, core::Core& core, std::string_view id);
void serve_state(httplib::Response& res);
void serve_command(httplib::Response& res, const Params& params);
void serve_upload(const httplib::Request& req, httplib::Response& res, core::Core& core, const Params& params,
                  const httplib::ContentReader& reader);

// Whether the book exists and the library would list it now.
bool book_visible(core::Core& core, std::string_view id);
// The Content-Disposition value of an attachment named `name`.
std::string attachment_disposition(std::string_view name);

}  // namespace orvel::connect::remote
