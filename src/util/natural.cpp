/*
 * Walks both texts with one index each and lets the first difference decide. A step compares two
 * digit runs, two ASCII bytes or two decoded characters, and the indexes may drift apart because
 * equal numbers can differ in length.
 */
#include "util/natural.h"

#include "util/unicode.h"

namespace orvel::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    // U+0080 to U+00BF holds no capital letters, so that range needs no lookup.
    if (c >= 0xC0) return lower_first(c);
    return c;
}

}  // namespace

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size()) {
        if (j >= b.size()) return std::strong_ordering::greater;
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            std::size_t is = i, js = j;
            while (is < ie && a[is] == '0') ++is;
            while (js < je && b[js] == '0') ++js;
            // With leading zeros dropped, the longer run is the larger number, and no value is
            // computed that could overflow: "007" against "12" compares lengths 1 and 2. A run of
            // zeros has length 0, so "0" and "00" tie here.
            std::size_t la = ie - is, lb = je - js;
            if (la != lb) return la < lb ? std::strong_ordering::less : std::strong_ordering::greater;
            if (int c = a.substr(is, la).compare(b.substr(js, lb)); c != 0)
                return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
            i = ie;
            j = je;
            continue;
        }
        const auto ua = static_cast<unsigned char>(a[i]), ub = static_cast<unsigned char>(b[j]);
        if (ua < 0x80 && ub < 0x80) {
            // ASCII on both sides, the usual case: no decoding.
            const char32_t fa = ua >= 'A' && ua <= 'Z' ? ua - 'A' + 'a' : ua;
            const char32_t fb = ub >= 'A' && ub <= 'Z' ? ub - 'A' + 'a' : ub;
            if (fa != fb) return fa < fb ? std::strong_ordering::less : std::strong_ordering::greater;
            ++i;
            ++j;
            continue;
        }
        char32_t ca = fold(decode_utf8(a, i));
        char32_t cb = fold(decode_utf8(b, j));
        if (ca != cb) return ca < cb ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (j < b.size()) return std::strong_ordering::less;
    // Reached by texts such as "a01" and "a1"; the byte "0" puts "a01" first.
    int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace orvel::util
