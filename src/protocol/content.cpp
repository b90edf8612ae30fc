#include "protocol/content.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>

#include "app/panic.h"
#include "core/core.h"
#include "core/book.h"
#include "core/db.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "util/mime.h"
#include "util/zip.h"

namespace orvel::protocol {

namespace {

constexpr std::string_view k_text_plain = "text/plain; charset=utf-8";

bool is_hex_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// An unsigned decimal with an optional leading "+"; nothing on any other character or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool is_head(const ContentRequest& req) { return strcasecmp(req.method.c_str(), "HEAD") == 0; }

// The book's own file, whole, as a slice, or only its size for HEAD.
ContentResponse serve_file(core::Core& core, const ContentRequest& req, std::string_view id) {
    core::Book book;
    try {
        book = core::book_by_id(core, id);
    } catch (const Failure& f) {
        return scheme_error_response(404, f.what());
    }
    int fd = ::open(book.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return scheme_error_response(404, platform::os_error_text(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return scheme_error_response(404, platform::os_error_text(err));
    if (!S_ISREG(st.st_mode)) return scheme_error_response(404, platform::os_error_text(EISDIR));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string type(util::mime_for_extension(book.path));

    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (auto h = req.header("Range")) range = parse_range(*h, size);

    auto answer = [&](int status) {
        ContentResponse r = cors_response_builder(status);
        r.headers.emplace_back("Content-Type", type);
        r.headers.emplace_back("Accept-Ranges", "bytes");
        return r;
    };
    if (is_head(req)) {
        ContentResponse r = answer(200);
        r.headers.emplace_back("Content-Length", std::to_string(size));
        return r;
    }
    if (!range) {
        if (size > k_whole_file_limit) return scheme_error_response(413, "file too large: use Range requests");
        ContentResponse r = answer(200);
        r.headers.emplace_back("Content-Length", std::to_string(size));
        r.file = FileBody{book.path, 0, size};
        return r;
    }
    auto [start, end] = *range;
    if (end - start + 1 > k_range_limit) end = start + k_range_limit - 1;
    ContentResponse r = answer(206);
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(size));
    r.headers.emplace_back("Content-Length", std::to_string(end - start + 1));
    r.file = FileBody{book.path, start, end - start + 1};
    return r;
}

ContentResponse route(core::Core& core, const ContentRequest& req) {
    if (strcasecmp(req.method.c_str(), "OPTIONS") == 0) {
        ContentResponse r = cors_response_builder(204);
        r.headers.emplace_back("Access-Control-Allow-Headers", "Range");
        r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        return r;
    }
    std::string_view raw = req.path;
    if (auto q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
    if (raw.empty()) raw = "/";
    std::string path = util::percent_decode_lossy(raw);
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);

    auto slash = p.find('/');
    if (slash == std::string_view::npos) return scheme_error_response(400, "bad route");
    std::string_view name = p.substr(0, slash);
    std::string_view after = p.substr(slash + 1);
    auto slash2 = after.find('/');
    std::string_view id = after.substr(0, slash2);
    std::string_view rest = slash2 == std::string_view::npos ? std::string_view() : after.substr(slash2 + 1);
    if (!is_hex_id(id)) return scheme_error_response(400, "bad route");

    (void)rest;
    if (name == "file") return serve_file(core, req, id);
    return scheme_error_response(404, "unknown route");
}

}  // namespace

std::optional<std::string> ContentRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
    if (size == 0) return std::nullopt;
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    std::string_view v = trim_ws(value);
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    v = trim_ws(v.substr(0, v.find(',')));
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
    std::uint64_t start = 0, end = 0;
    if (!a.empty()) {
        auto s = parse_u64(a);
        if (!s) return std::nullopt;
        start = *s;
        end = size - 1;
        if (!b.empty()) {
            auto e = parse_u64(b);
            if (!e) return std::nullopt;
            end = std::min(*e, size - 1);
        }
    } else {
        auto n = parse_u64(b);
        if (!n) return std::nullopt;
        start = *n > size ? 0 : size - *n;
        end = size - 1;
    }
    if (start >= size || end < start) return std::nullopt;
    return std::pair{start, end};
}

ContentResponse cors_response_builder(int status) {
    ContentResponse r;
    r.status = status;
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length");
    return r;
}

ContentResponse scheme_ok_response(std::string body, std::string_view content_type, bool immutable) {
    ContentResponse r = cors_response_builder(200);
    r.headers.emplace_back("Content-Type", std::string(content_type));
    r.headers.emplace_back("Cache-Control", immutable ? "max-age=31536000, immutable" : "no-cache");
    r.body = std::move(body);
    return r;
}

ContentResponse scheme_error_response(int status, std::string_view message) {
    ContentResponse r = cors_response_builder(status);
    r.headers.emplace_back("Content-Type", std::string(k_text_plain));
    r.body = std::string(message);
    return r;
}

ContentResponse handle_content(core::Core& core, const ContentRequest& req) {
    try {
        return route(core, req);
    } catch (const Failure& f) {
        return scheme_error_response(404, f.what());
    } catch (...) {
        app::log_current_exception();
        return scheme_error_response(500, "internal error");
    }
}

}  // namespace orvel::protocol
