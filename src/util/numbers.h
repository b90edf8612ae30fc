#pragma once
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

// Number parsing and printing with the program's fixed texts.
namespace orvel::util {

inline constexpr std::string_view k_int_empty = "cannot parse integer from empty string";
inline constexpr std::string_view k_int_invalid = "invalid digit found in string";
inline constexpr std::string_view k_int_too_large = "number too large to fit in target type";
inline constexpr std::string_view k_int_too_small = "number too small to fit in target type";
inline constexpr std::string_view k_float_invalid = "invalid float literal";

// Decimal digits with an optional leading "+" (and "-" for signed types); nothing else, no
// white space.
template <std::integral T>
std::expected<T, std::string> parse_int(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string(k_int_empty));
    bool negative = false;
    if (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(std::string(k_int_invalid));
    }
    using U = std::make_unsigned_t<T>;
    // Accumulate towards the sign's side so that the minimum of a signed type fits.
    const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1u) : U(std::numeric_limits<T>::max());
    U v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(std::string(k_int_invalid));
        U d = U(c - '0');
        if (v > (limit - d) / 10)
            return std::unexpected(std::string(negative ? k_int_too_small : k_int_too_large));
        v = U(v * 10 + d);
    }
    if (negative) return static_cast<T>(U(0) - v);
    return static_cast<T>(v);
}

// A decimal floating-point number: optional sign, digits with an optional "." and fraction,
// an optional exponent; also inf, infinity and nan in any letter case. Out-of-range values
// become infinity or zero.
std::expected<double, std::string> parse_f64(std::string_view s);
std::expected<float, std::string> parse_f32(std::string_view s);

// The shortest decimal text that reads back as the same value, never with an exponent and
// without a fraction when the value is whole (3, 2.5, 0.1, 1e21 as 1000000000000000000000).
// Not-finite values give "NaN", "inf" or "-inf".
std::string format_shortest(double v);
std::string format_shortest(float v);
// The same, but a whole value keeps ".0" (3.0).
std::string format_shortest_with_fraction(double v);

// To the nearest whole number, halves away from zero.
inline double round_half_away(double v) { return std::round(v); }
inline float round_half_away(float v) { return std::round(v); }

// A floating-point value converted to an integer type, saturating at the type's limits; NaN gives 0.
template <std::integral T, std::floating_point F>
T saturating_cast(F v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<F>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<F>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace orvel::util
