/*
 * Converts floating-point numbers to and from text with from_chars and to_chars, so the locale
 * plays no part. Parsing takes off the sign, matches the words for infinity and NaN, checks the
 * syntax of the rest, converts it and puts the sign back. Each direction is one template for both
 * widths, so a float is rounded and printed as a float, not by way of double.
 */
#include "util/numbers.h"

#include <charconv>
#include <system_error>

#include "util/unicode.h"

namespace orvel::util {

namespace {

// Checks the whole syntax; from_chars alone would accept a prefix and forms we refuse.
bool valid_decimal(std::string_view s) {
    std::size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // the empty text fail.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        // An exponent mark needs digits: "1e" and "1e+" are refused, where from_chars would read
        // the 1 and stop.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Whether a valid decimal text that from_chars found out of range is huge (else it is tiny).
bool overflows(std::string_view s) {
    std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    long long exp = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = s.substr(e + 1);
        bool neg = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        // The cap keeps a very long exponent from overflowing exp.
        for (char c : digits) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
        if (neg) exp = -exp;
    }
    // The decimal position of the first significant digit decides.
    std::size_t dot = mantissa.find('.');
    std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    long long int_len = static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
    // The power of ten of the leading digit, plus one: "123" gives 3 and "0.001" gives -2. Thus
    // "1e400" sums to 401 and is huge, while "0.001e-400" sums to -402 and is tiny.
    long long position = first < static_cast<std::size_t>(int_len) ? int_len - static_cast<long long>(first)
                                                                    : -(static_cast<long long>(first) - int_len - 1);
    return position + exp > 0;
}

template <class F>
std::expected<F, std::string> parse_float(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        // from_chars takes no "+", and with the sign gone valid_decimal refuses a second one, as
        // in "+-1".
        s.remove_prefix(1);
    }
    F v;
    if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity")) {
        v = std::numeric_limits<F>::infinity();
    } else if (iequals_ascii(s, "nan")) {
        v = std::numeric_limits<F>::quiet_NaN();
    } else {
        if (!valid_decimal(s)) return std::unexpected(std::string(k_float_invalid));
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        // from_chars leaves v unset when the value is out of range, so it must be given one here.
        if (ec == std::errc::result_out_of_range) v = overflows(s) ? std::numeric_limits<F>::infinity() : F(0);
        else if (ec != std::errc() || ptr != s.data() + s.size()) return std::unexpected(std::string(k_float_invalid));
    }
    return negative ? -v : v;
}

template <class F>
std::string format_plain(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    // Fixed format without a precision writes the fewest digits that read back as v. The largest
    // double has 309 digits before the point and the smallest need fewer than 400 characters, so
    // the buffer is large enough.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, ptr);
}

}  // namespace

std::expected<double, std::string> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::expected<float, std::string> parse_f32(std::string_view s) { return parse_float<float>(s); }

std::string format_shortest(double v) { return format_plain(v); }
std::string format_shortest(float v) { return format_plain(v); }

std::string format_shortest_with_fraction(double v) {
    std::string s = format_plain(v);
    // The finite test keeps "NaN" and "inf" from gaining ".0".
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace orvel::util
