#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::util {
class Regex;
}

// HTTP clients on libcurl. Each feature has one client, built on first use and shared by all
// of its requests (connections are pooled per client). Only http and https are spoken, for
// requests and for redirects; the system proxy settings, certificate checks and gzip
// answers are the library's defaults.
namespace orvel::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, as a URL's query pairs are serialised.
std::string form_encode(std::string_view s);

struct ClientConfig {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{0};
    // Bounds a whole exchange; none when not set.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Bounds each wait for more of the answer; restarts whenever data comes. None when not set.
    std::optional<std::chrono::milliseconds> read_timeout;
};

struct HttpResponse {
    long status = 0;
    Headers headers;            // of the final answer, names as sent
    std::string body;           // empty when the request streamed it to on_data
    std::string url;            // after redirects
    std::optional<std::uint64_t> content_length;  // as announced
    std::string peer_ip;  // the address the final answer came from (a proxy's when one is used)
    long peer_port = 0;
    // The first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // Narrow the client's limits for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> read_timeout;
    // Bounds the wait for the final answer's status line and headers, redirects included;
    // none when not set. Kept by HttpClient::send.
    std::optional<std::chrono::milliseconds> head_timeout;
    // The clock the head deadline is measured with; the steady clock when not set.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Refuses plain http, for the request and for every redirect.
    bool https_only = false;
    // Certificates are checked against this bundle instead of the system's.
    std::optional<std::string> ca_file;
    // A buffered body larger than this fails with "response too large".
    std::uint64_t max_body = 64ull * 1024 * 1024;
    // Requests that carry a key do not follow redirects.
    bool follow_redirects = true;
    // Tests only: connect to this "host:port" whatever host the URL names (the URL, Host and
    // TLS name stay the URL's).
    std::string connect_to;
    // When set, asked with the address and port of every connection the request would use,
    // redirects included: before a new one is opened and before a pooled one is reused. False
    // refuses it, and nothing is sent there.
    std::function<bool(std::string_view ip, long port)> allow_peer;
    // Called once the final answer's status and headers are known, before any of its body;
    // an error text ends the request with that text.
    std::function<std::optional<std::string>(const HttpResponse&)> on_response;
    // When set, the body goes here piece by piece instead of into the response; an error
    // text ends the request with that text.
    std::function<std::optional<std::string>(std::string_view)> on_data;
    // The most curl reads from the connection at once, and so the largest piece on_data is
    // given; curl's own 16 KiB when 0. Large files ask for k_bulk_receive_buffer.
    std::size_t receive_buffer = 0;
};

// The receive buffer of file downloads: on loopback a gigabyte comes in about 1,000 reads and
// writes instead of 65,000; 1 MiB per running download.
inline constexpr std::size_t k_bulk_receive_buffer = 1024 * 1024;

struct HttpError {
    // Cancelled: the caller (or the program's shutdown) dropped the transfer.
    enum class Kind { Builder, Send, Timeout, Status, Refused, Cancelled };
    Kind kind;
    std::string text;
    long status = 0;  // for Status
};

class HttpClient;
namespace detail {
struct Transfer;
void prepare_transfer(Transfer& t, const HttpClient& client, const HttpRequest& request);
}  // namespace detail

class HttpClient {
public:
    explicit HttpClient(ClientConfig config);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientConfig& config() const { return config_; }

    // Sends the request and follows redirects. Any status is an answer here; see
    // status_error for turning 4xx and 5xx into failures.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
    std::expected<HttpResponse, HttpError> get(std::string_view url) const;

private:
    friend void detail::prepare_transfer(detail::Transfer&, const HttpClient&, const HttpRequest&);
    ClientConfig config_;
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// The error for a status from 400 to 599 ("HTTP status client error (404 Not Found) for url
// (...)"), or nothing for any other status.
std::optional<HttpError> status_error(long status, std::string_view url);
// Whether the address is an absolute http or https URL.
bool is_http_url(std::string_view url);

// The browser tests run the program itself against loopback stand-ins for online services,
// named by two environment variables: an address that must be `prefix` ("127.0.0.1:" or
// "https://127.0.0.1:") followed by a port, and a CA file. Gives both when both are set and the
// address is such, else nothing, so a key or a download can never be pointed off this machine.
std::optional<std::pair<std::string, std::string>> loopback_test_target(const char* address_var, const char* ca_var,
                                                                        std::string_view prefix);

// The project's public page, named in the User-Agent texts.
std::string_view project_page_url();

// The clients of the features.
const HttpClient& wiki_client();
const HttpClient& download_client();
const HttpClient& net_client();
const HttpClient& web_client();
const HttpClient& dictionary_client();
const HttpClient& ai_client();
const HttpClient& voice_client();
const HttpClient& metadata_client();
const HttpClient& cloud_tts_client();

// "/ebooks/(\d+)\.opds": the book number in a public-domain catalogue link is group 1.
const util::Regex& catalogue_link_pattern();

inline constexpr std::uint64_t k_fetch_text_limit = 33'554'432;
inline constexpr std::chrono::milliseconds k_fetch_text_timeout{20'000};
// Fetches a small text document with net_client: 20 s for the whole exchange, at most 32 MiB,
// 4xx and 5xx refused. Gives the body's bytes, still undecoded. (The limit and the time-out
// are parameters for tests only.)
std::expected<std::string, std::string> fetch_text_bytes(std::string_view url,
                                                         std::uint64_t limit = k_fetch_text_limit,
                                                         std::chrono::milliseconds timeout = k_fetch_text_timeout);

}  // namespace orvel::net
