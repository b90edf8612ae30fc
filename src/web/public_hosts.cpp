/*
 * Decides from the text of an address whether it lies on the public internet. A literal is parsed
 * to its binary form and compared with a list of IPv4 ranges or with IPv6 prefixes; mapped and
 * NAT64 forms hand the IPv4 address they carry to the IPv4 check. may_fetch_for_public_page judges
 * a URL before its name is resolved and lets names other than localhost through, so is_public_peer
 * has to judge the address that is then connected to.
 */
#include "web/public_hosts.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/unicode.h"

namespace orvel::web {
namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d;
}

bool is_public_v4(std::uint32_t a) {
    struct Net {
        std::uint32_t net;
        int bits;
    };
    // The size must equal the number of entries: a spare one would be zero-filled, and a net of 0
    // bits contains every address.
    static constexpr std::array<Net, 15> k_not_public = {{
        {v4(0, 0, 0, 0), 8},        // this network
        {v4(10, 0, 0, 0), 8},       // private
        {v4(100, 64, 0, 0), 10},    // shared (carrier-grade NAT)
        {v4(127, 0, 0, 0), 8},      // loopback
        {v4(169, 254, 0, 0), 16},   // link-local
        {v4(172, 16, 0, 0), 12},    // private
        {v4(192, 0, 0, 0), 24},     // protocol assignments
        {v4(192, 0, 2, 0), 24},     // documentation
        {v4(192, 88, 99, 0), 24},   // relay anycast
        {v4(192, 168, 0, 0), 16},   // private
        {v4(198, 18, 0, 0), 15},    // benchmarking
        {v4(198, 51, 100, 0), 24},  // documentation
        {v4(203, 0, 113, 0), 24},   // documentation
        {v4(224, 0, 0, 0), 4},      // multicast
        {v4(240, 0, 0, 0), 4},      // reserved, broadcast
    }};
    for (const auto& n : k_not_public)
        if (in_v4(a, n.net, n.bits)) return false;
    return true;
}

bool is_public_v6(const in6_addr& a) {
    const std::uint8_t* b = a.s6_addr;
    static constexpr std::uint8_t k_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, k_mapped, 12) == 0) return is_public_v4(v4(b[12], b[13], b[14], b[15]));
    static constexpr std::uint8_t k_zero[12] = {0};
    if (std::memcmp(b, k_zero, 12) == 0) return false;                  // ::, ::1 and IPv4-compatible
    if ((b[0] & 0xFE) == 0xFC) return false;                             // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;             // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;             // site-local
    if (b[0] == 0xFF) return false;                                      // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
    // NAT64 addresses carry an IPv4 address in their last 32 bits.
    static constexpr std::uint8_t k_nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, k_nat64, 12) == 0) return is_public_v4(v4(b[12], b[13], b[14], b[15]));
    return true;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// Weak, so that an ordinary definition elsewhere in the program replaces it at link time.
[[gnu::weak]] long public_loopback_port_for_tests() { return 0; }

bool is_public_address(std::string_view ip) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(unbracketed(ip));
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return is_public_v4(ntohl(a4.s_addr));
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return is_public_v6(a6);
    return false;
}

bool is_public_peer(std::string_view ip, long port) {
    if (is_public_address(ip)) return true;
    const long test_port = public_loopback_port_for_tests();
    return test_port > 0 && port == test_port && unbracketed(ip) == "127.0.0.1";
}

bool may_fetch_for_public_page(const util::Url& url) {
    const std::string host = util::ascii_lower(url.hostname());
    if (host.empty()) return false;
    std::string_view name = host;
    // A trailing dot marks a fully qualified name, so "localhost." must count as localhost.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name == "localhost" || name.ends_with(".localhost")) return false;
    in_addr a4{};
    in6_addr a6{};
    const std::string bare(unbracketed(host));
    if (inet_pton(AF_INET, bare.c_str(), &a4) != 1 && inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return true;
    // The port matters only for the test server; without one in the URL the scheme's default is
    // used.
    long port = url.port_number() ? *url.port_number() : (url.scheme() == "https" ? 443 : 80);
    return is_public_peer(bare, port);
}

}  // namespace orvel::web
