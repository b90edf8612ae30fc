/*
 * Turns integers and number texts into English words, and reads digit strings as 64-bit integers.
 * A recursive helper appends a cardinal to one growing string, and the ordinal is made from the
 * finished cardinal by changing its last word. The decimal reading parses its whole part and
 * spells its fraction digit by digit. Text that can't be parsed gives an empty optional, and the
 * decimal reading then keeps that whole part as written.
 */
#include "speech/numbers_en.h"

#include <array>
#include <charconv>

namespace orvel::speech {

namespace {

constexpr std::array<std::string_view, 20> k_units = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> k_tens = {"",      "",      "twenty",  "thirty", "forty",
                                                     "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t divisor;
    std::string_view word;
};
constexpr Scale k_scales[] = {
    {1'000'000'000'000ULL, "trillion"}, {1'000'000'000ULL, "billion"}, {1'000'000ULL, "million"}, {1'000ULL, "thousand"}};

// Recurses on the quotient and then the remainder of the largest scale that fits; a zero remainder
// adds nothing. For 21005 the divisor is 1000: 21 gives "twenty-one", the scale gives " thousand"
// and 5 gives " five".
void append_cardinal(std::string& out, std::uint64_t n) {
    if (n < 20) {
        out += k_units[n];
    } else if (n < 100) {
        out += k_tens[n / 10];
        if (n % 10) {
            out += '-';
            out += k_units[n % 10];
        }
    } else if (n < 1000) {
        out += k_units[n / 100];
        out += " hundred";
        if (n % 100) {
            out += ' ';
            append_cardinal(out, n % 100);
        }
    } else {
        const Scale* s = &k_scales[3];
        // The scales run from largest to smallest, so the first that fits is the largest. A
        // quotient over trillion can itself reach 1000: 10^15 reads "one thousand trillion".
        for (const auto& sc : k_scales)
            if (sc.divisor <= n) {
                s = &sc;
                break;
            }
        append_cardinal(out, n / s->divisor);
        out += ' ';
        out += s->word;
        if (n % s->divisor) {
            out += ' ';
            append_cardinal(out, n % s->divisor);
        }
    }
}

std::string remove_commas(std::string_view t) {
    std::string s;
    s.reserve(t.size());
    for (char c : t)
        if (c != ',') s += c;
    return s;
}

}  // namespace

std::string english_cardinal(std::uint64_t n) {
    std::string out;
    append_cardinal(out, n);
    return out;
}

std::string english_ordinal(std::uint64_t n) {
    std::string c = english_cardinal(n);
    // Only the word after the last space or hyphen changes: 21 is "twenty-one", so "one" becomes
    // "first" and "twenty-" stays.
    const auto cut = c.find_last_of(" -");
    const std::size_t at = cut == std::string::npos ? 0 : cut + 1;
    std::string_view last = std::string_view(c).substr(at);
    static constexpr std::pair<std::string_view, std::string_view> k_irregular[] = {
        {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
        {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    std::string word;
    for (auto [from, to] : k_irregular)
        if (last == from) word = to;
    if (word.empty()) {
        if (last.ends_with('y')) word = std::string(last.substr(0, last.size() - 1)) + "ieth";
        else word = std::string(last) + "th";
    }
    // The view last points into c, so c may be cut only after word holds its own copy.
    c.resize(at);
    return c + word;
}

std::optional<std::uint64_t> parse_plain_integer(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    // The text is known to be all digits here, so a failure means a value above 64 bits.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_grouped_integer(std::string_view t) { return parse_plain_integer(remove_commas(t)); }

std::string english_decimal(std::string_view t) {
    const std::string s = remove_commas(t);
    const auto dot = s.find('.');
    const std::string_view whole = std::string_view(s).substr(0, dot);
    std::string out;
    if (auto v = parse_plain_integer(whole)) out = english_cardinal(*v);
    else out = whole;
    // A point with no text after it is not read: "5." gives "five".
    if (dot != std::string::npos && dot + 1 < s.size()) {
        out += " point";
        for (char c : std::string_view(s).substr(dot + 1))
            if (c >= '0' && c <= '9') {
                out += ' ';
                out += k_units[c - '0'];
            }
    }
    return out;
}

}  // namespace orvel::speech
