/*
 * Decides from a request's head whether the bridge answers it. The check tests Host, Origin,
 * method, token and body size in that order and returns the first refusal, or nothing when all
 * pass. The Host and Origin tests share the list given to set_hosts; while that is empty, every
 * request is refused with 403.
 */
#include "shell/bridge_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/secret.h"
#include "util/unicode.h"

namespace orvel::shell {

using util::same_secret;

std::string cookie_value(std::string_view cookie_header, std::string_view name) {
    std::string_view s(cookie_header);
    while (!s.empty()) {
        auto semi = s.find(';');
        std::string_view part = s.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The "=" must follow the name directly, so "orvel_token2=x" is not taken for
        // "orvel_token". The size test comes first because it makes the index valid.
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        s.remove_prefix(semi + 1);
    }
    return {};
}

bool is_loopback_literal(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // A mapped address holds the IPv4 one in bytes 12 to 15, so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool BridgeGuard::token_matches(const RequestHead& req, bool header_only) const {
    if (auto h = req.header("X-Orvel-Token"); h && !h->empty() && same_secret(*h, token_)) return true;
    if (header_only) return false;
    if (auto q = req.query("token"); q && same_secret(*q, token_)) return true;
    if (auto c = cookie_value(req.header("Cookie").value_or(""), k_token_cookie); !c.empty() && same_secret(c, token_))
        return true;
    return false;
}

bool BridgeGuard::own_host(std::string_view host) const {
    for (const auto& h : hosts_)
        if (util::iequals_ascii(h, host)) return true;
    return false;
}

std::optional<Rejection> BridgeGuard::check(const RequestHead& req) const {
    if (!own_host(req.header("Host").value_or(""))) return Rejection{403, "unknown host"};
    if (auto origin = req.header("Origin")) {
        const std::string_view o(*origin);
        if (!(o.size() > 7 && util::iequals_ascii(o.substr(0, 7), "http://") && own_host(o.substr(7))))
            return Rejection{403, "foreign origin"};
    }
    const bool ipc = req.path().starts_with("/ipc/");
    const bool head_or_get = req.method() == "GET" || req.method() == "HEAD";
    if (ipc ? req.method() != "POST" : !head_or_get) return Rejection{405, "method not allowed"};
    if (!token_matches(req, ipc)) return Rejection{403, "forbidden"};
    const bool chunked = util::iequals_ascii(req.header("Transfer-Encoding").value_or(""), "chunked");
    // With a cap of 0, a content or page request may still state "Content-Length: 0"; a length of
    // 1 gets 413.
    const std::size_t cap = ipc ? k_max_ipc_body : 0;
    if (auto length = req.header("Content-Length")) {
        const std::string& text = *length;
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value, so the sign is tested separately.
        // "12x" fails because parsing stops at the x, and a number too large sets ERANGE.
        if (text.empty() || *end != '\0' || errno == ERANGE || text.front() == '-')
            return Rejection{400, "bad Content-Length"};
        if (n > cap) return Rejection{413, fmt::format("the body is larger than {} bytes", cap)};
    } else if (chunked && cap == 0) {
        return Rejection{413, "this route takes no body"};
    }
    return std::nullopt;
}

}  // namespace orvel::shell
