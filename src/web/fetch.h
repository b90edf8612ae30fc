#pragma once
// The network layer of web import and feeds: the typed address checked, a page fetched and
// told apart from a book file, bodies read under a byte limit and decoded from their charset.
// Every request goes through net::web_client(); failures are the texts the commands answer with.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/url.h"

namespace orvel::net {
struct HttpRequest;
class CancelToken;
}  // namespace orvel::net

namespace orvel::web {

inline constexpr std::uint64_t k_page_body_limit = 10'485'760;   // pages and feeds
inline constexpr std::uint64_t k_image_body_limit = 5'242'880;   // each picture of an article

struct FetchOutcome {
    struct Page {
        util::Url url;     // of the final response, after redirects
        std::string html;  // the decoded body
        bool public_host = false;  // it came from an address on the public internet
    };
    struct BookFile {
        util::Url url;                         // of the final response, after redirects
        std::optional<std::string> file_name;  // the last path segment, decoded; none when empty
    };
    std::variant<Page, BookFile> value;

    const Page* page() const { return std::get_if<Page>(&value); }
    const BookFile* book_file() const { return std::get_if<BookFile>(&value); }
    const util::Url& url() const;
};

// The address as typed, trimmed, with "https://" put in front when it holds no "://"; only
// http and https URLs with a host pass, else web.err.badUrl.
std::expected<util::Url, std::string> check_web_url(std::string_view typed);

// The whole page fetch, from the address as typed. Runs on the caller's thread (a command's
// own task); `cancel` ends the wait at once.
std::expected<FetchOutcome, std::string> fetch_page(std::string_view typed, const net::CancelToken* cancel = nullptr);

// Makes `request` keep its body in `body` under `limit` bytes: an announced length over the
// limit ends the request before any of the body is kept, and so does a body that would grow
// past it; both end it with the text of web.err.tooLarge. A body of exactly the limit passes.
// An on_response already set runs first. `body` must outlive the request.
void read_body_limited(net::HttpRequest& request, std::uint64_t limit, std::string& body);

// The body as text: the content type's charset parameter when it names an encoding (a
// byte-order mark still wins), else the markup's own declaration or the detector's guess.
std::string charset_from_content_type(std::string_view content_type, std::string_view body);

// web.err.http with the status, in the current language.
std::string http_status_error(std::uint16_t status);

// The host with every leading "www." removed; empty when the URL has no host.
std::string site_host(const util::Url& url);

// Percent-decodes one path segment ("%" without two hex digits stays) and reads it as UTF-8.
std::string decode_path_segment(std::string_view segment);

// The response's Content-Type as the checks read it: empty unless present, not empty and
// made only of visible ASCII and tabs.
std::string working_content_type(std::optional<std::string_view> header);

}  // namespace orvel::web
