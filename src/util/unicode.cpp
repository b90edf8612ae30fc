/*
 * Decodes, encodes, validates, trims and case-maps UTF-8 text held as plain bytes. decode_utf8 is
 * the base of the rest: the loops that need whole characters hand it a position and let it move
 * that position on, so they agree on where a broken sequence ends. Shortcuts for ASCII come before
 * the decoder or ICU wherever long text is common. Full case mapping repairs the text first and
 * then goes through ICU's UTF-16 strings, while the search key for Hangul initials is built
 * directly from code point arithmetic.
 */
#include "util/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace orvel::util {

// The first byte fixes how many bytes follow and the range allowed for the second one. A byte that
// breaks the sequence is not consumed, so it starts the next call: E2 82 41 gives U+FFFD with pos
// at 2, then 'A'.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(pos);
    if (c0 < 0x80) {
        ++pos;
        return c0;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch with
    // stray continuation bytes and F5 to FF.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        // The narrowed second byte rules out overlong forms here and for F0, surrogates for ED,
        // and values above U+10FFFF for F4.
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return k_replacement_char;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return k_replacement_char;
        }
        unsigned char c = b(i);
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (c < l || c > h) {
            pos = i;
            return k_replacement_char;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    pos = i;
    return cp;
}

// The number of leading bits in the first byte gives the length, and six bits go in each following
// byte: U+20AC becomes E2 82 AC. Replacement comes first, so a bad value takes the three-byte
// branch as U+FFFD.
void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = k_replacement_char;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string utf8_from_char(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Whole books are checked; their ASCII runs are passed over eight bytes at a time.
        if (pos + 8 <= s.size()) {
            // memcpy reads the word at any alignment, and byte order does not matter because the
            // mask tests the top bit of all eight bytes alike.
            std::uint64_t w;
            std::memcpy(&w, s.data() + pos, 8);
            if (!(w & 0x8080808080808080ULL)) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // Length alone cannot tell the two cases apart: F0 9F 98 with its last byte missing also
        // moves pos by three, so the bytes are compared too.
        std::size_t start = pos;
        char32_t c = decode_utf8(s, pos);
        // A real U+FFFD in the text takes three bytes; a replaced fault does not.
        if (c == k_replacement_char && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A single bad byte grows to the three bytes of U+FFFD, so this is a starting size and not an
    // upper limit.
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) append_utf8(out, decode_utf8(s, pos));
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        // ASCII runs, the common case, are counted eight bytes at a time.
        while (pos + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + pos, 8);
            if (w & 0x8080808080808080ULL) break;
            pos += 8;
            n += 8;
        }
        // The inner loop may end exactly at the end of the text, for instance after eight ASCII
        // bytes, and decode_utf8 must not be called there.
        if (pos >= s.size()) break;
        decode_utf8(s, pos);
        ++n;
    }
    return n;
}

// Returns a view into s, so it lives no longer than the caller's text. The cut falls after a whole
// character or a whole broken sequence.
std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < s.size(); ++k) decode_utf8(s, pos);
    return s.substr(0, pos);
}

bool is_white_space(char32_t c) {
    // Lines are trimmed by the million; ASCII needs no property lookup.
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(UChar32(c));
}
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC); }
// Wider than decimal digits: U+2163 (a Roman numeral letter) and U+00BD (one half) count too.
bool is_numeric(char32_t c) {
    auto t = u_charType(UChar32(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_ws_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Decoding moves a copy, so the first character that is not white space stays in the
        // result.
        std::size_t next = pos;
        if (!is_white_space(decode_utf8(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_ws_end(std::string_view s) {
    // Walk back one character at a time. A character is taken off only when its bytes form one
    // valid sequence reaching the end, so a broken tail (read as U+FFFD) stays, as it would
    // reading forward.
    while (!s.empty()) {
        // Steps back over at most three continuation bytes, as a sequence has no more than four
        // bytes.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        char32_t c = decode_utf8(s, pos);
        // For a space followed by a stray 80, start lands on the space but decoding ends one byte
        // short of the end, so nothing is removed.
        if (pos != s.size() || !is_white_space(c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

namespace {

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

// The result may differ in length from s. ASCII text skips ICU, and the root locale keeps the
// mapping the same whatever the system language is, so 'I' does not turn into a dotless i under
// Turkish settings.
std::string to_lower_full(std::string_view s) {
    if (is_ascii(s)) return ascii_lower(s);
    icu::UnicodeString u = to_icu(to_valid_utf8(s));
    u.toLower(icu::Locale::getRoot());
    return from_icu(u);
}

// Same path as to_lower_full; one character may grow here as well, as U+00DF becomes "SS".
std::string to_upper_full(std::string_view s) {
    if (is_ascii(s)) return ascii_upper(s);
    icu::UnicodeString u = to_icu(to_valid_utf8(s));
    u.toUpper(icu::Locale::getRoot());
    return from_icu(u);
}

char32_t lower_first(char32_t c) {
    // Outside the context of a word, the first character of the full mapping is the simple one.
    return static_cast<char32_t>(u_tolower(UChar32(c)));
}

// Bytes of multi-byte sequences lie outside 'A' to 'Z' whether char is signed or not, so UTF-8
// text stays intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The test on pos comes first because substr throws when pos is past the end. A tail shorter than
// word gives a shorter piece, which the size check in iequals_ascii rejects.
bool iequals_ascii_at(std::string_view s, std::size_t pos, std::string_view word) {
    return pos <= s.size() && iequals_ascii(s.substr(pos, word.size()), word);
}

std::string chosung_key(std::string_view s) {
    // A table is needed because the compatibility block mixes in clusters that are not initials:
    // 0x3133 is skipped between the second and third entries.
    static constexpr char32_t initials[19] = {0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141,
                                              0x3142, 0x3143, 0x3145, 0x3146, 0x3147, 0x3148, 0x3149,
                                              0x314A, 0x314B, 0x314C, 0x314D, 0x314E};
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = decode_utf8(s, pos);
        if (is_white_space(c)) continue;
        // Syllables are ordered by initial, with 21 vowels times 28 finals, or 588, for each.
        // U+D55C is 10588 past U+AC00, which gives index 18 and U+314E; the last syllable, U+D7A3,
        // also gives 18, so the index stays inside the table.
        if (c >= 0xAC00 && c <= 0xD7A3) append_utf8(out, initials[(c - 0xAC00) / 588]);
        else append_utf8(out, lower_first(c));
    }
    return out;
}

// The range also takes in clusters that chosung_key does not produce from a syllable, such as
// U+3133. Vowels start at U+314F and do not count.
bool has_hangul_consonant(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = decode_utf8(s, pos);
        if (c >= 0x3131 && c <= 0x314E) return true;
    }
    return false;
}

}  // namespace orvel::util
