/*
 * Turns the host text of a web address into its serialised form, or into nothing when it is no
 * valid host. parse_host picks the route: brackets lead to the IPv6 reader, hosts of non-special
 * schemes are checked and percent-encoded, and the rest are percent-decoded, mapped to ASCII
 * through ICU and read as IPv4 when their last label is a number. The address readers build the
 * numeric value first and write it out afresh, so different spellings of one address end as the
 * same text. Only the ICU handle is kept between calls.
 */
#include "util/url_host.h"

#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/unicode.h"

namespace orvel::util::url_detail {
namespace {

// True when c must be percent-encoded. Controls, DEL and everything beyond ASCII are in every set,
// so a false answer guarantees a character from 0x20 to 0x7E; percent_encode relies on that to
// write it as a single byte.
bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

std::string encode_all(std::u32string_view s, EncodeSet set) {
    std::string out;
    for (char32_t c : s) percent_encode(out, c, set);
    return out;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A percent sign without two hex
// digits after it stays as it is, and the result may hold bytes that are not valid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host_cp(char32_t c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

// Applied after percent-decoding, so a percent sign still present here was malformed or encoded
// twice, and the domain is refused.
bool forbidden_domain_cp(char32_t c) { return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Parses one dotted part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
// Values that do not fit 2^32 are clamped above it, which every caller treats as too large.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        // Nothing may be left after the prefix: a bare "0x" passes the loop without a digit and
        // counts as 0.
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(static_cast<unsigned char>(c))) d = hex_value(static_cast<unsigned char>(c));
        else if (c >= '0' && c <= (radix == 8 ? '7' : '9')) d = c - '0';
        else return std::nullopt;
        // The clamp also protects the next round: 2^40 times 16 plus a digit stays far below 2^64,
        // so a long run of digits cannot wrap around to a small value.
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
    }
    return v;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked. "1.2." gives
// "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
    // last may go up to 2^24 - 1, and the sum 1 + (127 << 24) is written as 127.0.0.1. With four
    // numbers the limit is 256, with one it is 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        // The piece before the run has already written its own colon, so one more completes the
        // "::"; only a run at the very start writes both. 1:0:0:0:0:0:0:1 becomes "1:", ":" and
        // "1". The loop's own ++i takes the last step past the run.
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        unsigned v = a[i];
        do {
            h.insert(h.begin(), k_hex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// The dotted IPv4 tail of an IPv6 address ("::1.2.3.4"), into the last two pieces from `piece`.
bool read_embedded_ipv4(std::u32string_view in, std::array<std::uint16_t, 8>& a, int& piece) {
    std::size_t p = 0;
    auto c = [&](std::size_t i) { return i < in.size() ? in[i] : k_eof; };
    int seen = 0;
    while (c(p) != k_eof) {
        int part = -1;
        if (seen > 0) {
            if (c(p) == '.' && seen < 4) ++p;
            else return false;
        }
        if (c(p) == k_eof || !is_digit(c(p))) return false;
        while (c(p) != k_eof && is_digit(c(p))) {
            int n = static_cast<int>(c(p) - '0');
            // A zero followed by another digit is refused, so "01" has no reading here, unlike in
            // a plain IPv4 host.
            if (part == -1) part = n;
            else if (part == 0) return false;
            else part = part * 10 + n;
            if (part > 255) return false;
            ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
    }
    return seen == 4;
}

// Reads the text between the brackets into eight 16-bit pieces. compress remembers the piece index
// just after "::", or -1 while none was seen; a second "::" is refused. Without one, exactly eight
// pieces are required, so empty text fails.
std::optional<std::string> parse_ipv6(std::u32string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto c = [&](std::size_t i) { return i < in.size() ? in[i] : k_eof; };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" takes up one piece, which stays zero, so it stands for at least one zero piece.
        compress = ++piece;
    }
    while (c(p) != k_eof) {
        if (piece == 8) return std::nullopt;
        if (c(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && c(p) != k_eof && is_hex(c(p))) {
            value = value * 16 + hex_value(c(p));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to the first decimal number, so the position goes
            // back to read them again. The IPv4 tail needs two free pieces and must run to the end
            // of the text.
            p -= length;
            if (piece > 6 || !read_embedded_ipv4(in.substr(p), a, piece)) return std::nullopt;
            break;
        }
        if (c(p) == ':') {
            ++p;
            // A single colon must be followed by something: "1:" fails, while in "1::" the second
            // colon is taken up by the next round.
            if (c(p) == k_eof) return std::nullopt;
        } else if (c(p) != k_eof) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap.
        // For "::1", piece is 2 and compress is 1, so one swap exchanges a[7] with a[1] and the 1
        // lands in the last place.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return serialize_ipv6(a);
}

// UTS 46 processing as browsers apply it: non-transitional, bidi and joiner checks, no
// STD3 rules, and neither hyphen placement nor DNS lengths count as errors.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool plain = true;
    for (unsigned char ch : domain) plain = plain && ch < 0x80;
    // Pure ASCII without an "xn--" label needs lower-casing only and never reaches ICU. Labels
    // with that prefix go through ICU, which checks the encoded name.
    if (plain) {
        std::string lower = ascii_lower(domain);
        bool ace = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
        if (!ace) return lower;
    }
    // Opened once, on the first domain that needs it, and kept for the life of the process. If
    // opening fails, the null is kept as well and such domains give no host.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return U_SUCCESS(status) ? u : nullptr;
    }();
    if (!idna) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    // This call only measures: with no room to write, the overflow status is the expected answer
    // and len16 receives the length. Malformed UTF-8 is replaced with U+FFFD rather than failing.
    u_strFromUTF8WithSub(nullptr, 0, &len16, domain.data(), static_cast<int32_t>(domain.size()), 0xFFFD, nullptr,
                         &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string src(static_cast<std::size_t>(len16), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(src.data(), len16, nullptr, domain.data(), static_cast<int32_t>(domain.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;

    std::u16string dest(src.size() * 4 + 64, u'\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII(idna, src.data(), static_cast<int32_t>(src.size()), dest.data(),
                                  static_cast<int32_t>(dest.size()), &info, &status);
    // On overflow n is the length needed, so one retry with exactly that size is enough. info and
    // status are reset first so nothing from the first attempt carries over.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dest.assign(static_cast<std::size_t>(n), u'\0');
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        n = uidna_nameToASCII(idna, src.data(), static_cast<int32_t>(src.size()), dest.data(), n, &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t k_ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports name errors in info.errors and not in status, so both have to be checked.
    if ((info.errors & ~k_ignored) != 0) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // The cast below would cut a wider character down to some other byte, so a name that is
        // not ASCII is refused.
        if (dest[i] >= 0x80) return std::nullopt;
        out += static_cast<char>(dest[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_host(std::u32string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (not_special) {
        for (char32_t c : input)
            if (forbidden_host_cp(c)) return std::nullopt;
        return encode_all(input, EncodeSet::C0Control);
    }
    // Decoding comes before the mapping and the checks, so an escaped character is treated like
    // the plain one: "%41.com" becomes "a.com", and "%23" turns into a forbidden "#".
    std::string decoded = percent_decode(to_utf8(input));
    std::string domain = to_valid_utf8(decoded);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_cp(c)) return std::nullopt;
    // From here on the host is IPv4 or nothing: "foo.1" is refused, not kept as a name.
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}


void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    // Encodes byte by byte with upper-case digits: U+00E9 is C3 A9 in UTF-8 and becomes "%C3%A9".
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += k_hex[b >> 4];
        out += k_hex[b & 15];
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

}  // namespace orvel::util::url_detail
