/*
 * Checks the conversions between text and numbers, and the rounding and narrowing of
 * floating-point values. Parsers return either a value or an error text, and the integer tests pin
 * those texts exactly. Formatting is tied back to parsing: what format_shortest writes must parse
 * to the same double. Rounding and saturating casts are checked at halves, at range ends and with
 * NaN.
 */
#include <gtest/gtest.h>

#include "util/numbers.h"

using namespace orvel::util;

TEST(ParseInt, ValuesAndErrorTexts) {
    EXPECT_EQ(parse_int<std::uint64_t>("42").value(), 42u);
    EXPECT_EQ(parse_int<std::uint64_t>("+42").value(), 42u);
    EXPECT_EQ(parse_int<std::uint64_t>("0007").value(), 7u);
    EXPECT_EQ(parse_int<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
    // The magnitude of INT64_MIN is one more than INT64_MAX, so parsing the digits as a positive
    // number and negating afterwards would overflow.
    EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(parse_int<std::int64_t>("9223372036854775807").value(), INT64_MAX);
    EXPECT_EQ(parse_int<std::uint32_t>("4294967295").value(), 4294967295u);
    EXPECT_EQ(parse_int<std::int32_t>("-5").value(), -5);
    struct Case { std::string_view in; std::string_view error; };
    // For an unsigned target a minus sign counts as an invalid digit, not as a number too small.
    // 4294967296 is one above the 32-bit maximum.
    for (auto [in, error] : std::initializer_list<Case>{
             {"", "cannot parse integer from empty string"}, {"+", "invalid digit found in string"},
             {"abc", "invalid digit found in string"}, {" 1", "invalid digit found in string"},
             {"1 ", "invalid digit found in string"}, {"-1", "invalid digit found in string"},
             {"++1", "invalid digit found in string"}, {"1.5", "invalid digit found in string"},
             {"4294967296", "number too large to fit in target type"},
             {"99999999999999999999", "number too large to fit in target type"}}) {
        auto r = parse_int<std::uint32_t>(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error(), error) << in;
    }
    EXPECT_EQ(parse_int<std::int64_t>("9223372036854775808").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775809").error(), "number too small to fit in target type");
    EXPECT_EQ(parse_int<std::int64_t>("-").error(), "invalid digit found in string");
}

TEST(ParseFloat, Syntax) {
    struct Case { std::string_view in; double want; };
    // Out-of-range values still parse: too large gives infinity, too small gives zero. The limit
    // applies to the whole value, not the written exponent, so 0.001e400 (1e397) overflows, and
    // 123456e-330 equals 1.23456e-325, which rounds to zero on both sides.
    for (auto [in, want] : std::initializer_list<Case>{
             {"1", 1}, {"+2.5", 2.5}, {"-0.25", -0.25}, {"1.", 1}, {".5", 0.5}, {"1e3", 1000}, {"1E-2", 0.01},
             {"2.5e+1", 25}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0}, {"0.001e400", HUGE_VAL},
             {"123456e-330", 1.23456e-325}, {"INF", HUGE_VAL}, {"-infinity", -HUGE_VAL}, {"0.1", 0.1}}) {
        auto r = parse_f64(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, want) << in;
    }
    // NaN differs from itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
    for (auto in : {"", ".", "e5", "1e", "1,5", " 1", "1 ", "0x10", "nan(1)", "--1", "1.2.3", "+"}) {
        auto r = parse_f64(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error(), "invalid float literal");
    }
    EXPECT_EQ(parse_f32("0.1").value(), 0.1f);
}

TEST(FormatShortest, NoExponent) {
    struct Case { double v; const char* out; const char* with_fraction; };
    for (auto [v, out, with_fraction] : std::initializer_list<Case>{
             {3, "3", "3.0"}, {2.5, "2.5", "2.5"}, {0.1, "0.1", "0.1"}, {-0.25, "-0.25", "-0.25"},
             {1e21, "1000000000000000000000", "1000000000000000000000.0"}, {1e-7, "0.0000001", "0.0000001"},
             {0, "0", "0.0"}, {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"}}) {
        EXPECT_EQ(format_shortest(v), out);
        EXPECT_EQ(format_shortest_with_fraction(v), with_fraction);
        // The shortest text must still identify the value: 0.30000000000000004 needs its 17 digits
        // to stay distinct from 0.3.
        EXPECT_EQ(parse_f64(format_shortest(v)).value(), v);
    }
    // The digits are chosen for float precision. Widened to double first, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(format_shortest(0.1f), "0.1");
    EXPECT_EQ(format_shortest(std::nan("")), "NaN");
    EXPECT_EQ(format_shortest(-HUGE_VAL), "-inf");
}

TEST(Rounding, HalvesAwayFromZeroAndSaturation) {
    EXPECT_EQ(round_half_away(16383.5), 16384);
    EXPECT_EQ(round_half_away(-2.5), -3);
    // The double product of 0.3 and 255 rounds to exactly 76.5, so this is a half and goes up to
    // 77.
    EXPECT_EQ(round_half_away(0.3 * 255), 77);
    EXPECT_EQ(round_half_away(2.4999f), 2.0f);
    EXPECT_EQ(saturating_cast<std::int32_t>(1e12), INT32_MAX);
    EXPECT_EQ(saturating_cast<std::int32_t>(-1e12), INT32_MIN);
    EXPECT_EQ(saturating_cast<std::uint32_t>(-3.0), 0u);
    // NaN has no nearest integer and becomes 0, while values out of range stop at the nearer
    // limit.
    EXPECT_EQ(saturating_cast<std::int16_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<std::int16_t>(-32767.0), -32767);
}
