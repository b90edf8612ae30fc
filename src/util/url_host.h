#pragma once
// The parts of the URL parser that url.cpp and its host parser share: the percent-encode sets
// and the host parser itself (domains through UTS 46, IPv4 in all its number forms, IPv6,
// opaque hosts of other schemes).
#include <optional>
#include <string>
#include <string_view>

namespace orvel::util::url_detail {

constexpr char32_t k_eof = 0xFFFFFFFF;

inline bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends c, percent-encoding its UTF-8 bytes when it is in the set.
void percent_encode(std::string& out, char32_t c, EncodeSet set);
std::string to_utf8(std::u32string_view s);

// The serialised host, or nothing when the text is no valid host. Special schemes get
// domains and IPv4; the others an opaque host. Brackets hold IPv6 for both.
std::optional<std::string> parse_host(std::u32string_view input, bool not_special);

}  // namespace orvel::util::url_detail
