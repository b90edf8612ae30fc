/*
 * Turns a typed address into either a decoded page or the news that it leads to a book file.
 * fetch_page checks the address, and its response callback then judges the head: it may settle the
 * outcome in `decided` and stop the request, or let the body come in under a byte limit. The
 * callbacks and the code after the wait work on the same locals. The other functions are the steps
 * of that path, usable on their own.
 */
#include "web/fetch.h"

#include <array>
#include <utility>

#include "app/i18n.h"
#include "core/book_kind.h"
#include "formats/decode.h"
#include "net/executor.h"
#include "net/http.h"
#include "util/unicode.h"
#include "web/public_hosts.h"

namespace orvel::web {
namespace {

// Searched for anywhere inside the content type, which must already be lower case:
// "application/epub+zip" matches by "epub".
constexpr std::array<std::string_view, 13> k_book_markers = {
    "epub", "pdf", "mobipocket", "x-mobi", "x-cbz", "x-cbr", "x-cb7", "comicbook", "fictionbook", "x-fb2", "zip",
    "x-rar", "x-7z"};
// Looked up before the program's own format table, so an address ending in one of these stays a
// page whatever that table says.
constexpr std::array<std::string_view, 7> k_page_extensions = {"htm", "html", "xhtml", "php", "asp", "aspx", "jsp"};

enum class Class { Page, BookFile };

// The content type outweighs the address, and "html" outweighs the book markers. The extension
// counts only when the type says neither: "application/octet-stream" at "/a.epub" is a book file
// if the format table knows "epub", while a path without a dot is a page.
Class classify(const std::string& lower_type, const util::Url& url) {
    if (lower_type.find("html") != std::string::npos) return Class::Page;
    for (auto marker : k_book_markers)
        if (lower_type.find(marker) != std::string::npos) return Class::BookFile;
    const std::string path = util::ascii_lower(url.pathname());
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return Class::Page;
    const std::string ext = path.substr(dot + 1);
    for (auto page_ext : k_page_extensions)
        if (ext == page_ext) return Class::Page;
    return core::format_for_extension(ext) ? Class::BookFile : Class::Page;
}

// "/books/a%20b.epub" gives "a b.epub"; a path ending in "/" has an empty last segment and gives
// no name.
std::optional<std::string> file_name_of(const util::Url& url) {
    const std::string path = url.pathname();
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return decode_path_segment(last);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const util::Url& FetchOutcome::url() const {
    if (auto* p = page()) return p->url;
    // With no Page held, the variant holds its only other alternative, so this get finds it.
    return std::get<BookFile>(value).url;
}

std::expected<util::Url, std::string> check_web_url(std::string_view typed) {
    const std::string_view text = util::trim_ws(typed);
    // Looking for "://" rather than a lone colon lets "localhost:8080/x" be completed to an https
    // address instead of having "localhost" read as its scheme.
    const bool completed = text.find("://") == std::string_view::npos;
    const std::string full = completed ? "https://" + std::string(text) : std::string(text);
    auto url = util::Url::parse(full);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host())
        return std::unexpected(app::translate("web.err.badUrl"));
    // A completed "mailto:someone@example.org" would otherwise read as a login for a site.
    if (completed && (!url->username().empty() || !url->password().empty()))
        return std::unexpected(app::translate("web.err.badUrl"));
    return std::move(*url);
}

std::string working_content_type(std::optional<std::string_view> header) {
    if (!header || header->empty()) return {};
    // Unsigned, so that bytes from 0x80 up compare as large values, not negative ones. One unfit
    // byte drops the whole header, and fetch_page then goes on as if no type had been sent.
    for (unsigned char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    return std::string(*header);
}

void read_body_limited(net::HttpRequest& request, std::uint64_t limit, std::string& body) {
    // Moved out before the slot is overwritten, so the new handler owns the earlier one and can
    // still call it.
    auto before = std::move(request.on_response);
    request.on_response = [before = std::move(before), limit](const net::HttpResponse& r) -> std::optional<std::string> {
        if (before)
            if (auto stop = before(r)) return stop;
        // A compressed body announces its compressed length, which says nothing exact.
        const bool exact = r.content_length && !r.header("Content-Encoding");
        if (exact && *r.content_length > limit) return app::translate("web.err.tooLarge");
        return std::nullopt;
    };
    request.on_data = [&body, limit](std::string_view chunk) -> std::optional<std::string> {
        // Tested before appending, so `body` never exceeds the limit: with a limit of 10 and 8
        // bytes held, a chunk of 2 fits and a chunk of 3 ends the request with 8 kept.
        if (body.size() + chunk.size() > limit) return app::translate("web.err.tooLarge");
        body.append(chunk);
        return std::nullopt;
    };
}

std::string charset_from_content_type(std::string_view content_type, std::string_view body) {
    std::optional<std::string_view> label;
    std::size_t start = 0;
    // The last part has no ";" after it, so `semi` becomes the size and `start` ends one past it,
    // which stops the loop.
    while (start <= content_type.size()) {
        std::size_t semi = content_type.find(';', start);
        if (semi == std::string_view::npos) semi = content_type.size();
        std::string_view part = util::trim_ws(content_type.substr(start, semi - start));
        if (part.size() >= 8 && (part.starts_with("charset=") || part.starts_with("CHARSET="))) {
            part.remove_prefix(8);
            while (!part.empty() && (part.front() == '"' || part.front() == '\'')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == '"' || part.back() == '\'')) part.remove_suffix(1);
            label = part;
            // The first charset parameter settles the label; if it names no known encoding, later
            // ones are not tried and the markup decides.
            break;
        }
        start = semi + 1;
    }
    if (label)
        if (auto encoding = formats::encoding_for_label(*label))
            return formats::decode_with_bom_sniffing(*encoding, body);
    return formats::decode_markup_bytes(body);
}

std::string http_status_error(std::uint16_t status) {
    return app::translate_with("web.err.http", {{"status", std::to_string(status)}});
}

std::string site_host(const util::Url& url) {
    // Keeps the text alive that `host` views while its front is cut away.
    const std::string name = url.hostname();
    std::string_view host = name;
    while (host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
}

std::string decode_path_segment(std::string_view segment) {
    // Bytes are gathered first and read as UTF-8 only at the end, because one character may span
    // several escapes, as in "%C3%A9".
    std::string bytes;
    bytes.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Both digits must lie inside the segment: in "a%2" the "%" is copied as it stands.
        if (segment[i] == '%' && i + 2 < segment.size()) {
            const int hi = hex_digit(segment[i + 1]), lo = hex_digit(segment[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += segment[i];
    }
    return util::to_valid_utf8(bytes);
}

std::expected<FetchOutcome, std::string> fetch_page(std::string_view typed, const net::CancelToken* cancel) {
    auto checked = check_web_url(typed);
    if (!checked) return std::unexpected(checked.error());

    net::HttpRequest request;
    request.url = checked->href();
    request.headers = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};

    // What the head of the final answer decided; a set value ends the request there.
    std::optional<std::expected<FetchOutcome, std::string>> decided;
    std::string content_type;
    util::Url final_url = *checked;
    bool public_host = false;
    std::string body;
    request.on_response = [&](const net::HttpResponse& r) -> std::optional<std::string> {
        if (r.status < 200 || r.status > 299) {
            decided = std::unexpected(http_status_error(static_cast<std::uint16_t>(r.status)));
            return "stop";
        }
        // Until the response gives an address that parses, the typed one stands. The class and
        // file name below depend on this, so it is updated first.
        if (!r.url.empty())
            if (auto parsed = util::Url::parse(r.url)) final_url = std::move(*parsed);
        public_host = is_public_peer(r.peer_ip, r.peer_port);
        content_type = working_content_type(r.header("Content-Type"));
        const std::string lower = util::ascii_lower(content_type);
        // Asked before the HTML test, which would refuse a type such as "application/epub+zip" as
        // not being a page.
        if (classify(lower, final_url) == Class::BookFile) {
            decided = FetchOutcome{FetchOutcome::BookFile{final_url, file_name_of(final_url)}};
            return "stop";
        }
        // A missing or unusable type passes as a page, and "application/xhtml+xml" passes by its
        // "html".
        if (!lower.empty() && lower.find("html") == std::string::npos && !lower.starts_with("text/plain")) {
            decided = std::unexpected(app::translate("web.err.notHtml"));
            return "stop";
        }
        return std::nullopt;
    };
    // Must follow the assignment of on_response, which it wraps: a bad status or a book file is
    // then settled before the announced length is compared, so a large book is not reported as too
    // large.
    read_body_limited(request, k_page_body_limit, body);

    auto response = net::await_call(net::web_client(), std::move(request), cancel);
    // Comes before the response is examined: a stopped call's own result, with its "stop" text,
    // must not replace the outcome already chosen.
    if (decided) return std::move(*decided);
    if (!response) return std::unexpected(response.error().text);
    return FetchOutcome{
        FetchOutcome::Page{std::move(final_url), charset_from_content_type(content_type, body), public_host}};
}

}  // namespace orvel::web
