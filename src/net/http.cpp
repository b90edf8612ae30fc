/*
 * Runs HTTP requests on libcurl and turns each outcome into a response or one HttpError. A send
 * checks the URL, has prepare_transfer set up an easy handle whose callbacks share one Transfer,
 * performs it and lets finish_transfer settle the result. Meanwhile on_header collects headers,
 * on_write has Transfer::start approve the answer before delivering its body, and on_progress
 * enforces the read and head deadlines; a callback that stops the transfer leaves its reason in
 * the Transfer. The feature clients and size-bounded fetches build on this.
 */
#include "net/http.h"
#include "net/fetch_bounded.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "net/curl_transfer.h"
#include "util/regex.h"
#include "util/unicode.h"

#ifndef ORVEL_PROJECT_PAGE_URL
#define ORVEL_PROJECT_PAGE_URL "https://orvel-reader.app"
#endif
#ifndef ORVEL_VERSION
#define ORVEL_VERSION "1.3.6"
#endif

namespace orvel::net {

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b&ü" gives
// a+b%26%C3%BC.
std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

using namespace std::chrono_literals;

namespace {

void global_init() {
    static std::once_flag once;
    // curl must be initialised before its first handle. If that throws, call_once leaves the flag
    // unset and the next client tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("http client");
    });
}

const char* reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return nullptr;
    }
}

using detail::Transfer;

// Returns the full size in each case, since curl aborts the transfer on any other value.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    t->last_activity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new answer (after a redirect or a 100 Continue)
        return size * n;
    }
    // The blank line closes one header block, not necessarily the last. A 100, or a 302 with a
    // Location being followed, leaves head_done false, so the head deadline keeps running across
    // the hops; a 404 or a 302 without Location ends it.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        const bool followed = redirect && t->request->follow_redirects && t->response.header("Location");
        if (code >= 200 && !followed) t->head_done = true;
        return size * n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = util::trim_ws(line.substr(colon + 1));
    t->response.headers.emplace_back(std::string(name), std::string(value));
    return size * n;
}

// Receives the body already unpacked from gzip. curl drops the bodies of redirects it follows, so
// the first chunk here belongs to the final answer. CURL_WRITEFUNC_ERROR gives only a generic
// write error, so abort_text carries the real reason to finish_transfer.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * n);
    t->last_activity = std::chrono::steady_clock::now();
    if (!t->started) {
        if (auto err = t->start()) {
            t->abort_text = std::move(err);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // A streamed body never reaches response.body and is not held to max_body; a limit there is
    // on_data's own job.
    if (t->request->on_data) {
        if (auto err = t->request->on_data(chunk)) {
            t->abort_text = std::move(err);
            return CURL_WRITEFUNC_ERROR;
        }
        return chunk.size();
    }
    if (t->response.body.size() + chunk.size() > t->request->max_body) {
        t->abort_text = "response too large";
        return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(chunk);
    return chunk.size();
}

// curl calls this about once a second even when nothing arrives, which lets a silent server hit
// the deadlines; expiry is noticed slightly late.
int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t now_sent) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // Tested for a difference, not growth, so a counter that starts over also counts as activity.
    if (now_received != t->last_received) {
        t->last_received = now_received;
        t->last_activity = now;
    }
    (void)now_sent;
    // A non-zero return makes curl report an abort; the flag lets finish_transfer turn that into a
    // Timeout.
    if (t->read_expired(now) || t->head_expired()) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

std::string url_for_text(std::string_view url) { return "url (" + std::string(url) + ")"; }

}  // namespace

// Holds one client's curl share with a mutex for each kind of shared data. curl passes the kind as
// the index, so threads take turns on the DNS cache, say, without blocking users of the TLS
// sessions. It must outlive the easy handles attached to it.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // Runs before the mutexes are destroyed, which matters because the cleanup still calls lock
    // and unlock. The share is null when curl_share_init failed.
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(ClientConfig config) : config_(std::move(config)), shared_(std::make_unique<Shared>()) {
    global_init();
    shared_->share = curl_share_init();
    if (!shared_->share) throw std::runtime_error("http client");
    // The lock callbacks and their user pointer are set before any data is shared. The Shared
    // lives on the heap, so its address stays valid for the client's life.
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (util::iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> loopback_test_target(const char* address_var, const char* ca_var,
                                                                        std::string_view prefix) {
    const char* address = std::getenv(address_var);
    const char* ca = std::getenv(ca_var);
    if (!address || !ca || *ca == '\0') return std::nullopt;
    const std::string_view a(address);
    if (!a.starts_with(prefix)) return std::nullopt;
    const std::string_view port = a.substr(prefix.size());
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::pair{std::string(a), std::string(ca)};
}

bool is_http_url(std::string_view url) {
    CURLU* u = curl_url();
    std::string text(url);
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            std::string s = util::ascii_lower(scheme);
            ok = s == "http" || s == "https";
            curl_free(scheme);
        }
    }
    curl_url_cleanup(u);
    return ok;
}

std::optional<HttpError> status_error(long status, std::string_view url) {
    if (status < 400 || status > 599) return std::nullopt;
    const char* reason = reason_phrase(status);
    // For example, 503 gives "503 Service Unavailable", while 499 has no phrase and stays "499".
    std::string code = std::to_string(status) + (reason ? std::string(" ") + reason : std::string());
    std::string kind = status < 500 ? "client" : "server";
    return HttpError{HttpError::Kind::Status, "HTTP status " + kind + " error (" + code + ") for " + url_for_text(url),
                     status};
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string_view url) const {
    HttpRequest r;
    r.url = std::string(url);
    return send(r);
}

namespace detail {

// The easy handle goes first: it still points at both lists, which curl does not copy.
Transfer::~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_list) curl_slist_free_all(connect_list);
}

// Records what curl knows of the final answer, then asks on_response, whose text means refusal.
// Runs from on_write on the first chunk, or from finish_transfer when no body came; setting
// started first keeps it to one run.
std::optional<std::string> Transfer::start() {
    started = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = code;
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) response.url = url;
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) response.content_length = static_cast<std::uint64_t>(len);
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) response.peer_ip = ip;
    long port = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) response.peer_port = port;
    if (request->on_response) return request->on_response(response);
    return std::nullopt;
}

// Does not expire without a read_timeout. The wait counts from last_activity, first set in
// prepare_transfer, so time spent connecting counts as well.
bool Transfer::read_expired(std::chrono::steady_clock::time_point now) const {
    return read_timeout && now - last_activity > *read_timeout;
}

// Reads the same clock that head_start came from, as a difference between two clocks would mean
// nothing. Once head_done is set, a slow body can no longer trip this deadline.
bool Transfer::head_expired() const {
    if (head_done || !request->head_timeout) return false;
    const auto now = request->clock ? request->clock() : std::chrono::steady_clock::now();
    return now - head_start > *request->head_timeout;
}

// The second parse only picks the message: a URL that parses was refused for its scheme, while /a
// has no base. An http URL with https_only passes here and is refused by curl during the transfer.
std::optional<HttpError> check_request_url(const HttpRequest& request) {
    if (is_http_url(request.url)) return std::nullopt;
    CURLU* u = curl_url();
    const bool parsed = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return HttpError{HttpError::Kind::Builder,
                     parsed ? "builder error for " + url_for_text(request.url) + ": URL scheme is not allowed"
                            : "builder error: relative URL without a base or not a valid URL"};
}

namespace {

// A new connection: opened only to an address the request allows.
curl_socket_t open_allowed_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const auto* t = static_cast<const Transfer*>(user);
    char ip[INET6_ADDRSTRLEN] = {0};
    long port = 0;
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        port = ntohs(in6->sin6_port);
    } else {
        return CURL_SOCKET_BAD;
    }
    if (!t->request->allow_peer(ip, port)) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype, address->protocol);
}

// Every connection, a reused one too, just before the request goes out on it.
int check_peer_before_request(void* user, char* primary_ip, char*, int primary_port, int) {
    // A pooled connection opens no new socket, so open_allowed_socket is not asked about it; this
    // check covers that case.
    const auto* t = static_cast<const Transfer*>(user);
    return t->request->allow_peer(primary_ip ? primary_ip : "", primary_port) ? CURL_PREREQFUNC_OK
                                                                               : CURL_PREREQFUNC_ABORT;
}

}  // namespace

// curl keeps the addresses of t and of the request's body, and t keeps that of the request, so
// both must stay in place until the Transfer is gone. Failing to get a handle throws instead of
// giving an HttpError.
void prepare_transfer(Transfer& t, const HttpClient& client, const HttpRequest& request) {
    CURL* easy = curl_easy_init();
    if (!easy) throw std::runtime_error("http client");
    const ClientConfig& config = client.config_;
    t.request = &request;
    t.easy = easy;
    t.last_activity = std::chrono::steady_clock::now();
    t.head_start = request.clock ? request.clock() : t.last_activity;
    // The request's limit replaces the client's, even when it is longer. With neither set, no read
    // deadline applies.
    t.read_timeout = request.read_timeout ? request.read_timeout : config.read_timeout;
    auto total = request.total_timeout ? request.total_timeout : config.total_timeout;

    curl_easy_setopt(easy, CURLOPT_SHARE, client.shared_->share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Used for redirects too, so an https_only request cannot be led to plain http.
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (request.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (!request.connect_to.empty()) {
        t.connect_list = curl_slist_append(nullptr, ("::" + request.connect_to).c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t.connect_list);
    }
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    if (total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    if (request.receive_buffer != 0)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                         static_cast<long>(std::min<std::size_t>(request.receive_buffer, CURL_MAX_READ_SIZE)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Unless this is 0, curl skips the progress callback, and with it the read and head deadlines.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    // Both hooks call allow_peer without testing it, so they are installed only when it is set.
    if (request.allow_peer) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_allowed_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &check_peer_before_request);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    }

    for (const auto& [k, v] : request.headers) t.header_list = curl_slist_append(t.header_list, (k + ": " + v).c_str());
    if (t.header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // The bytes are not copied. Their size is given explicitly, so a body with zero bytes
        // inside goes out whole.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
}

HttpError read_timeout_error(const HttpRequest& request) {
    return HttpError{HttpError::Kind::Timeout, "request for " + url_for_text(request.url) + " failed: operation timed out"};
}

// Call it once per transfer, after curl is done with it, as success moves the response out.
std::expected<HttpResponse, HttpError> finish_transfer(Transfer& t, CURLcode rc) {
    // After a 204 or a HEAD request on_write never ran, so the status and URL are still unset
    // here.
    if (rc == CURLE_OK && !t.started) {
        // No body at all: the answer still has to pass the caller's check.
        if (auto err = t.start()) t.abort_text = std::move(err);
    }
    // Checked before rc: a callback's refusal reaches curl as a write error, which would otherwise
    // be reported as Send.
    if (t.abort_text) return std::unexpected(HttpError{HttpError::Kind::Refused, *t.abort_text});
    // The deadlines of on_progress show in rc only as an abort, hence the flag; curl's own connect
    // and total limits give CURLE_OPERATION_TIMEDOUT.
    if (t.read_timed_out || rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(read_timeout_error(*t.request));
    if (rc != CURLE_OK) {
        std::string detail = t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(rc));
        return std::unexpected(HttpError{HttpError::Kind::Send,
                                         "error sending request for " + url_for_text(t.request->url) + ": " + detail});
    }
    return std::move(t.response);
}

}  // namespace detail

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    if (auto refused = detail::check_request_url(request)) return std::unexpected(std::move(*refused));
    Transfer t;
    detail::prepare_transfer(t, *this, request);
    return detail::finish_transfer(t, curl_easy_perform(t.easy));
}

std::string_view project_page_url() { return ORVEL_PROJECT_PAGE_URL; }

namespace {

std::string project_agent(std::string_view version) {
    return "OrvelReader/" + std::string(version) + " (+" + std::string(project_page_url()) + ")";
}

ClientConfig make_config(std::string agent, std::chrono::milliseconds connect,
                         std::optional<std::chrono::milliseconds> total,
                         std::optional<std::chrono::milliseconds> read) {
    return ClientConfig{std::move(agent), connect, total, read};
}

}  // namespace

// Like the other clients below, a local static: built on the first call, even when threads race
// for it, and kept until the program exits, so callers may hold the reference.
const HttpClient& wiki_client() {
    static const HttpClient c(make_config(project_agent("0.1"), 15s, 20s, std::nullopt));
    return c;
}
// No total limit: a big file may take hours as long as no pause between arriving data exceeds 300
// s.
const HttpClient& download_client() {
    static const HttpClient c(make_config(project_agent("0.1"), 15s, std::nullopt, 300s));
    return c;
}
const HttpClient& net_client() {
    static const HttpClient c(make_config(project_agent("0.1"), 15s, std::nullopt, 60s));
    return c;
}
const HttpClient& web_client() {
    static const HttpClient c(make_config(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36 "
        "OrvelReader/" ORVEL_VERSION,
        10s, 20s, std::nullopt));
    return c;
}
const HttpClient& dictionary_client() {
    static const HttpClient c(make_config(project_agent("0.2"), 10s, 20s, std::nullopt));
    return c;
}
// Has neither a total nor a read limit, so a request that brings none of its own is bounded only
// while connecting.
const HttpClient& ai_client() {
    static const HttpClient c(make_config("OrvelReader/0.1", 20s, std::nullopt, std::nullopt));
    return c;
}
const HttpClient& voice_client() {
    static const HttpClient c(make_config(project_agent("0.1"), 20s, std::nullopt, 60s));
    return c;
}
const HttpClient& metadata_client() {
    static const HttpClient c(make_config(project_agent("0.1"), 10s, 25s, std::nullopt));
    return c;
}
const HttpClient& cloud_tts_client() {
    static const HttpClient c(make_config("OrvelReader/" ORVEL_VERSION, 10s, 60s, std::nullopt));
    return c;
}

// Compiled once, on first use. /ebooks/1342.opds gives 1342 as group 1.
const util::Regex& catalogue_link_pattern() {
    static const util::Regex re(R"(/ebooks/(\d+)\.opds)");
    return re;
}

// Size is checked twice: the announced length refuses early, and the count in on_data covers
// answers that announce none or whose gzip body unpacks to more. The callbacks refer to locals,
// which works because send returns only after the transfer has ended.
std::expected<FetchedBytes, std::string> fetch_bounded(std::string_view url, std::uint64_t limit,
                                                      std::chrono::milliseconds timeout, bool follow_redirects) {
    HttpRequest req;
    req.url = std::string(url);
    req.follow_redirects = follow_redirects;
    // net_client has no total limit of its own; this request gets one.
    req.total_timeout = timeout;
    FetchedBytes out;
    req.on_response = [&](const HttpResponse& r) -> std::optional<std::string> {
        if (auto err = status_error(r.status, r.url.empty() ? req.url : r.url)) return err->text;
        if (r.content_length && *r.content_length > limit) return "response too large";
        out.content_type = std::string(r.header("Content-Type").value_or(""));
        return std::nullopt;
    };
    req.on_data = [&](std::string_view chunk) -> std::optional<std::string> {
        // With a limit of 100 and 90 bytes held, a chunk of 10 is kept and one of 11 ends the
        // request.
        if (out.body.size() + chunk.size() > limit) return "response too large";
        out.body.append(chunk);
        return std::nullopt;
    };
    auto r = net_client().send(req);
    if (!r) return std::unexpected(r.error().text);
    out.status = r->status;
    return out;
}

std::expected<std::string, std::string> fetch_text_bytes(std::string_view url, std::uint64_t limit,
                                                         std::chrono::milliseconds timeout) {
    auto got = fetch_bounded(url, limit, timeout);
    if (!got) return std::unexpected(std::move(got.error()));
    return std::move(got->body);
}

}  // namespace orvel::net
