// Request heads and answer heads of the HTTP server.
#include <charconv>

#include <fmt/format.h>

#include "net/http_exchange.h"
#include "util/unicode.h"

namespace orvel::net {

namespace {

// Gives a hex digit's value from 0 to 15, or -1 for any other character, which percent_decode
// tests before it combines two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Spells the ranges out instead of calling isalnum, which depends on the locale and must not be
// given a negative char.
bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, so a request line without a method or a header line that starts
// with its colon is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// Strips spaces and tabs only. A stray carriage return stays in place, so parse_head still sees it
// and refuses the header.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value names `token`.
bool lists_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        // Whole elements are compared, so "closed" does not match "close". For the last element
        // comma is npos, and substr then takes all that is left.
        if (util::iequals_ascii(trim_blanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        // Covers codes without a case of their own: 201 reads "OK" and 429 reads "Error".
        default: return status < 400 ? "OK" : "Error";
    }
}

// These headers describe framing and connection reuse, which response_head works out itself. A
// handler's own copy could contradict what is really sent.
bool server_owned(std::string_view name) {
    return util::iequals_ascii(name, "Content-Length") || util::iequals_ascii(name, "Transfer-Encoding") ||
           util::iequals_ascii(name, "Connection");
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A '%' without two hex digits
// after it is copied as it stands and is not an error.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else if (s[i] == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Names match without regard to ASCII case, and the first match in arrival order wins. The view
// points into this request's headers and lasts only as long as they do.
std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (util::iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

// Splits on the raw '&' and '=' before decoding, so an encoded separator stays part of its value:
// with "a=1&b=x%26y", "b" gives "x&y". The first match wins. A name without '=' gives an empty
// string, an absent one nullopt.
std::optional<std::string> ServerRequest::param(std::string_view name) const {
    std::string_view q(query);
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string_view type) {
    ServerResponse r;
    r.status = status;
    r.set_header("Content-Type", std::string(type));
    r.body = std::move(body);
    return r;
}

// The view borrows from the response, so the response must outlive it with its body unchanged.
std::string_view ServerResponse::body_view() const {
    if (const auto* s = std::get_if<std::string>(&body)) return *s;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(body);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace detail {

HeadScan scan_head(Connection& c, const ServerLimits& limits, std::size_t& head_end) {
    // Only done while nothing of a request line has been scanned: erasing from the front later
    // would leave scanned and line_start pointing at the wrong bytes.
    if (!c.request_line_seen && c.scanned == 0) {
        std::size_t blank = 0;
        while (blank < c.in.size() && (c.in[blank] == '\r' || c.in[blank] == '\n')) ++blank;
        c.in.erase(0, blank);
    }
    for (std::size_t i = c.scanned; i < c.in.size(); ++i) {
        if (c.in[i] != '\n') continue;
        // The line may have begun in an earlier call, so its length is counted from line_start.
        // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15, giving 14 without the carriage
        // return; the next is at 17 with line_start 16, giving 0, so head_end is 18.
        std::size_t line = i - c.line_start;
        if (line > 0 && c.in[i - 1] == '\r') --line;
        if (!c.request_line_seen) {
            if (line > limits.max_request_line) return HeadScan::LineTooLong;
            c.request_line_seen = true;
        } else if (line == 0) {
            head_end = i + 1;
            // Tests the head's own length, since the input may already hold body bytes behind it.
            if (head_end > limits.max_head) return HeadScan::HeadTooLarge;
            // The scan fields keep their old values here, so reset_scan must run before the next
            // head is scanned.
            return HeadScan::Complete;
        }
        c.line_start = i + 1;
    }
    c.scanned = c.in.size();
    // The extra byte leaves room for a carriage return whose newline has not arrived. With a limit
    // of 10, 11 bytes may still become a valid line, 12 cannot.
    if (!c.request_line_seen && c.in.size() > limits.max_request_line + 1) return HeadScan::LineTooLong;
    if (c.in.size() > limits.max_head) return HeadScan::HeadTooLarge;
    return HeadScan::Incomplete;
}

// Keep-alive and how the body is framed, from the head's headers.
static void read_framing(ParsedHead& h) {
    // Fields set before a refusal keep their values, so error_status must be checked before the
    // framing is used.
    auto fail = [&](int status, std::string text) {
        h.error_status = status;
        h.error_text = std::move(text);
    };
    const ServerRequest& req = h.request;
    const auto connection = req.header("Connection");
    // HTTP/1.0 closes unless asked to keep the connection; HTTP/1.1 keeps it unless asked to
    // close.
    h.keep_alive = h.http10 ? connection && lists_token(*connection, "keep-alive")
                            : !(connection && lists_token(*connection, "close"));
    // One framing header of each kind at most: two readers of the same request must never
    // disagree on where its body ends.
    bool have_length = false;
    // Counted over all headers because header() returns just the first match and would hide a
    // second one.
    int codings = 0;
    for (const auto& [k, v] : req.headers) {
        if (util::iequals_ascii(k, "Transfer-Encoding")) ++codings;
        if (!util::iequals_ascii(k, "Content-Length")) continue;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Too long to count is too large for any cap.
        if (ec == std::errc::result_out_of_range) ec = {}, n = UINT64_MAX;
        // The end check refuses trailing characters, as in "12x", even after an overflow, since
        // from_chars still passes over all the digits. A repeated header is refused even when both
        // values agree.
        if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || have_length)
            return fail(400, "bad Content-Length");
        h.length = n;
        have_length = true;
    }
    if (codings > 1) return fail(400, "more than one Transfer-Encoding");
    if (const auto te = req.header("Transfer-Encoding")) {
        // The value must be exactly this one coding, so "gzip, chunked" is answered with 501 too.
        if (!util::iequals_ascii(*te, "chunked")) return fail(501, "only chunked bodies are taken");
        if (have_length) return fail(400, "a body cannot have both a length and chunks");
        h.chunked = true;
    }
    h.request.chunked = h.chunked;
    // Set only when the header was sent, so an absent length is not passed on as a length of 0.
    if (have_length) h.request.content_length = h.length;
    if (const auto expect = req.header("Expect")) h.expect_continue = util::iequals_ascii(*expect, "100-continue");
}

ParsedHead parse_head(std::string_view head) {
    ParsedHead h;
    auto fail = [&](int status, std::string text) {
        h.error_status = status;
        h.error_text = std::move(text);
        return h;
    };
    // These views point into the caller's head; what is kept is copied into the request below.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    if (lines.empty()) return fail(400, "empty request");
    const std::string_view first = lines.front();
    const auto sp1 = first.find(' ');
    // Exactly two spaces are required, so a doubled space is refused. The npos test keeps sp1 + 1
    // from wrapping round to 0.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
        return fail(400, "bad request line");
    const std::string_view method = first.substr(0, sp1);
    const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = first.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target.front() != '/') return fail(400, "bad request line");
    if (!version.starts_with("HTTP/")) return fail(400, "bad request line");
    // Something like "HTTP/2.0" is well formed but not served, hence 505 where a malformed version
    // gets 400.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(505, "only HTTP/1.x is served");
    for (char ch : target)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return fail(400, "bad request target");
    h.http10 = version == "HTTP/1.0";
    auto& req = h.request;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    // The target is split before decoding, so "%3F" becomes a '?' within the path and starts no
    // query. The query stays encoded for param to decode.
    req.path = percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) req.query = target.substr(q + 1);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // Blanks are not token characters, so a space before the colon and a continuation line
        // that starts with a blank are both refused.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail(400, "bad header line");
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        for (char ch : value)
            if (ch == '\0' || ch == '\r') return fail(400, "bad header value");
        req.headers.emplace_back(line.substr(0, colon), value);
    }

    // Comes last, as it needs http10 and the full list of headers.
    read_framing(h);
    return h;
}

ServerResponse server_error(int status, std::string_view text) {
    ServerResponse r = ServerResponse::text(status, std::string(text), "text/plain; charset=utf-8");
    // The exchange checks this before it keeps a connection, so a handler that throws also ends
    // the connection.
    r.close = true;
    return r;
}

// Both response_head and write_response go by this, so the announced framing and the bytes sent
// agree.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string response_head(const ServerResponse& r, bool keep_alive, bool http10, bool head_only) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    // The answer to HEAD may tell the length a GET would get.
    bool length_given = false;
    for (const auto& [k, v] : r.headers) {
        const bool given_length = head_only && util::iequals_ascii(k, "Content-Length");
        // A value carrying a line break would start a header of its own.
        if ((server_owned(k) && !given_length) || has_line_break(k) || has_line_break(v)) continue;
        length_given = length_given || given_length;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (status_has_body(r.status) && !length_given) {
        // An answer to HEAD gets this header as well, although its body is not written.
        if (!r.stream) out += fmt::format("Content-Length: {}\r\n", r.body_view().size());
        else if (r.stream_length) out += fmt::format("Content-Length: {}\r\n", *r.stream_length);
        // An HTTP/1.0 reader knows no chunks: the end of the connection ends the body.
        else if (!http10) out += "Transfer-Encoding: chunked\r\n";
    }
    // HTTP/1.1 connections persist by default, so a kept one needs no header, while an HTTP/1.0
    // client has to be told.
    if (!keep_alive) out += "Connection: close\r\n";
    else if (http10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

}  // namespace detail

}  // namespace orvel::net
