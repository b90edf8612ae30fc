/*
 * Builds requests to the cloud speech services, sends them, and reduces a failure to one
 * translated sentence. A caller starts from cloud_request, adds its headers and body, and hands
 * the result to classify_cloud_tts_error with the key, which is needed there only to mask it in
 * the log. The host and path helpers keep variable parts of an address inside their place.
 */
#include "speech/cloud_http.h"

#include <fmt/format.h>

#include "app/errors.h"
#include "app/i18n.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

bool is_alnum_ascii(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_alnum_ascii(c) || c == '-' || c == '_'; }

constexpr std::size_t k_key_shaped_run = 24;
constexpr std::size_t k_logged_body_chars = 300;

// Picks the translation key from the status, and from words in the lowered body where a status has
// two meanings: 429 with "insufficient_quota" is a quota failure, a bare 429 a rate one. Redirects
// are not followed, so a 302 reaches the default and counts as a request failure; 503 counts as a
// server one.
std::string failure_key(long status, std::string_view body) {
    const std::string lower = util::to_lower_full(body);
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    switch (status) {
        case 400: return has("voice") ? "tts.err.voice" : "tts.err.request";
        case 401:
        case 403: return "tts.err.badKey";
        case 402: return "tts.err.quota";
        case 404: return "tts.err.voice";
        case 429: return has("quota") || has("insufficient") || has("billing") ? "tts.err.quota" : "tts.err.rate";
        default: return status < 500 ? "tts.err.request" : "tts.err.server";
    }
}

}  // namespace

bool is_dns_label(std::string_view s) {
    // The empty test must come first, since front() and back() need a character. Dots and slashes
    // fail the loop below, so a region cannot reach beyond its own label.
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s)
        if (!is_alnum_ascii(c) && c != '-') return false;
    return true;
}

std::string azure_base(std::string_view region) {
    return "https://" + std::string(region) + std::string(k_azure_host_suffix);
}

std::string encode_path_segment(std::string_view s) {
    std::string out;
    // Bytes are taken unsigned so that those above 127 format as two hex digits: "a/é" becomes
    // "a%2F%C3%A9".
    for (unsigned char c : s) {
        if (is_alnum_ascii(static_cast<char>(c)) || c == '-' || c == '_') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The browser tests point the program itself at loopback fakes of the services; the test
// binary's own definition replaces this one.
[[gnu::weak]] CloudTestRoute* cloud_test_route() {
    // Worked out on the first call and kept, null included, for the life of the process.
    static CloudTestRoute* route = []() -> CloudTestRoute* {
        auto t = net::loopback_test_target("ORVEL_TEST_CLOUD_CONNECT_TO", "ORVEL_TEST_CLOUD_CA", "127.0.0.1:");
        return t ? new CloudTestRoute{std::move(t->first), std::move(t->second), std::chrono::milliseconds(0)} : nullptr;
    }();
    return route;
}

net::HttpRequest cloud_request(std::string method, std::string url) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.follow_redirects = false;
    r.https_only = true;
    if (const CloudTestRoute* t = cloud_test_route()) {
        r.connect_to = t->connect_to;
        r.ca_file = t->ca_file;
        // Zero leaves the request's own time-out in place.
        if (t->total_timeout.count() > 0) r.total_timeout = t->total_timeout;
    }
    return r;
}

std::string mask_secrets(std::string_view text, std::string_view key) {
    std::string s(text);
    // An empty key would match at every position and the loop would never end. Stepping on by 3
    // passes the inserted stars.
    if (!key.empty())
        for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 3)) s.replace(at, key.size(), "***");
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        while (j < s.size() && is_key_char(s[j])) ++j;
        if (j - i >= k_key_shaped_run) out += "***";
        else out.append(s, i, j - i);
        // A character outside the key alphabet is copied by itself, which also moves the scan on
        // when the run is empty.
        if (j == i) out += s[j++];
        i = j;
    }
    return out;
}

std::expected<net::HttpResponse, std::string> classify_cloud_tts_error(net::HttpRequest request,
                                                                       std::string_view key) {
    auto r = net::cloud_tts_client().send(request);
    if (!r) {
        return std::unexpected(app::translate(r.error().kind == net::HttpError::Kind::Timeout ? "err.timeout"
                                                                                             : "tts.err.network"));
    }
    if (r->status >= 200 && r->status <= 299) return std::move(*r);
    // A body may hold any bytes; it is made valid UTF-8 before it is searched and cut by
    // characters.
    const std::string body = util::to_valid_utf8(r->body);
    // Services echo keys back in their errors; the log never holds one.
    const std::string masked = mask_secrets(body, key);
    // Masking comes before the cut, since a key cut at the limit could be left too short to
    // recognise. The view points into masked, which must outlive it.
    const std::string_view logged = util::take_chars(masked, k_logged_body_chars);
    (void)app::command_error(fmt::format("cloud tts http {}: {}", r->status, logged));
    return std::unexpected(app::translate(failure_key(r->status, body)));
}

}  // namespace orvel::speech
