#include "connect/remote/routes.h"

#include <httplib.h>

#include <atomic>

#include "app/i18n.h"
#include "util/secret.h"
#include "util/unicode.h"

namespace orvel::connect::remote {

namespace {

constexpr std::string_view k_text_type = "text/plain; charset=utf-8";
constexpr std::uint64_t k_upload_limit = 1ull << 31;
std::atomic<std::uint64_t> g_upload_limit{k_upload_limit};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view raw, bool plus_is_space) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return util::to_valid_utf8(out);
}

}  // namespace

std::string decode_query_component(std::string_view raw) { return percent_decode(raw, true); }
std::string decode_path(std::string_view raw) { return percent_decode(raw, false); }

Params parse_query(std::string_view raw_query) {
    Params params;
    while (!raw_query.empty()) {
        const auto amp = raw_query.find('&');
        const std::string_view piece = raw_query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            std::string name = decode_query_component(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : decode_query_component(piece.substr(eq + 1));
            params.insert_or_assign(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        raw_query.remove_prefix(amp + 1);
    }
    return params;
}

std::optional<std::string> query_param(const Params& params, std::string_view name) {
    if (auto it = params.find(name); it != params.end()) return it->second;
    return std::nullopt;
}

Target split_target(std::string_view target) {
    const auto q = target.find('?');
    Target t;
    t.path = decode_path(target.substr(0, q));
    if (q != std::string_view::npos) t.params = parse_query(target.substr(q + 1));
    return t;
}

Route route_of(std::string_view method, std::string_view path) {
    if (method == "GET") {
        if (path == "/" || path == "/index.html") return Route::Page;
        if (path == "/api/state") return Route::State;
        if (path == "/api/books") return Route::Books;
        if (path.starts_with(k_cover_prefix)) return Route::Cover;
        if (path.starts_with(k_file_prefix)) return Route::File;
    } else if (method == "POST" && path == "/api/cmd") {
        return Route::Cmd;
    }
    if ((method == "POST" || method == "PUT") && path == "/api/upload") return Route::Upload;
    return Route::NotFound;
}

void text_response(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text), std::string(k_text_type));
    res.set_header("Cache-Control", "no-store");
}

void json_text_response(httplib::Response& res, std::string json) {
    res.status = 200;
    res.set_content(std::move(json), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void close_after_answer(httplib::Response& res) {
    // The server keeps a connection only when its answer was written whole; a provider that
    // writes the answer and then reports failure ends the connection right after it.
    std::string body = std::move(res.body);
    res.body.clear();
    res.content_length_ = body.size();
    res.content_provider_ = [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        sink.write(body.data() + offset, length);
        return false;
    };
    res.is_chunked_content_provider_ = false;
    res.set_header("Connection", "close");
}

void closing_text_response(httplib::Response& res, int status, std::string_view text) {
    text_response(res, status, text);
    close_after_answer(res);
}

std::uint64_t upload_limit() { return g_upload_limit.load(); }
ScopedUploadLimit::ScopedUploadLimit(std::uint64_t limit) : previous_(g_upload_limit.exchange(limit)) {}
ScopedUploadLimit::~ScopedUploadLimit() { g_upload_limit.store(previous_); }

bool is_chunked(const httplib::Request& req) {
    // The server's own rule for reading chunks.
    return util::iequals_ascii(req.get_header_value("Transfer-Encoding"), "chunked");
}

bool has_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

namespace {

bool token_ok(const Params& params, std::string_view token) {
    auto t = query_param(params, "t");
    return t && util::same_secret(*t, token);
}

// A refusal of a request whose body is still on the wire closes the connection.
void refuse(const httplib::Request& req, httplib::Response& res, int status, std::string_view text) {
    if (has_body(req)) closing_text_response(res, status, text);
    else text_response(res, status, text);
}

}  // namespace

bool route_request(const httplib::Request& req, httplib::Response& res, core::Core& core, std::string_view token) {
    Target t = split_target(req.target);
    if (!token_ok(t.params, token)) {
        refuse(req, res, 403, app::translate("remote.badToken"));
        return true;
    }
    const Route route = route_of(req.method, t.path);
    if (route == Route::Upload) return !upload_head_ok(req, t.params, res);
    switch (route) {
    case Route::Page: serve_page(res); break;
    case Route::State: serve_state(res); break;
    case Route::Books: serve_book_list(res, core, t.params); break;
    case Route::Cover: serve_cover(res, core, std::string_view(t.path).substr(k_cover_prefix.size())); break;
    case Route::File: serve_book_file(res, core, std::string_view(t.path).substr(k_file_prefix.size())); break;
    case Route::Cmd: serve_command(res, t.params); break;
    default: text_response(res, 404, "not found"); break;
    }
    // Streamed answers (covers, files) are left as they are: those routes take no body.
    if (has_body(req) && !res.content_provider_) close_after_answer(res);
    return true;
}

bool may_send_body(const httplib::Request& req, httplib::Response& res, std::string_view token) {
    Target t = split_target(req.target);
    if (!token_ok(t.params, token)) {
        closing_text_response(res, 403, app::translate("remote.badToken"));
        return false;
    }
    const Route route = route_of(req.method, t.path);
    if (route == Route::Upload) return upload_head_ok(req, t.params, res);
    if (route == Route::NotFound) {
        closing_text_response(res, 404, "not found");
        return false;
    }
    return true;
}

}  // namespace orvel::connect::remote
