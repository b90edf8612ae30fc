/*
 * Pins the UTF-8 text helpers with literal tables: full case mapping, decoding, character classes,
 * trimming and the chosung key. The tests share no state, and results are compared byte for byte.
 * Malformed input is written in hex escapes, with a literal split in two where the next letter
 * would otherwise be read as part of the escape.
 */
#include <gtest/gtest.h>

#include "util/unicode.h"

using namespace orvel::util;

TEST(Unicode, FullLowerCasingWithFinalSigma) {
    struct Case { const char* in; const char* out; };
    // Final sigma and the multi-character mappings come from Unicode's SpecialCasing.txt.
    for (auto [in, out] : {Case{"ΟΔΟΣ", "οδος"}, Case{"ΣΑΣ ΣΑΣ.", "σας σας."}, Case{"Σ", "σ"},
                           Case{"İstanbul", "i̇stanbul"}, Case{"C:/Books/Novel.EPUB", "c:/books/novel.epub"},
                           Case{"ÀÉÎ", "àéî"}, Case{"ǅ", "ǆ"}, Case{"", ""}, Case{"Ⅻ", "ⅻ"}}) {
        EXPECT_EQ(to_lower_full(in), out) << in;
    }
    // The stray 0xFF byte becomes one U+FFFD, and the letters on both sides of it are still
    // mapped.
    EXPECT_EQ(to_lower_full("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_upper_full("straße"), "STRASSE");
}

TEST(Unicode, DecodingReplacesEachFaultOnce) {
    struct Case { std::string in; std::size_t chars; std::string valid; };
    // E2 82 is the start of a valid three-byte sequence, so the two bytes make one fault. ED A0
    // cannot start any sequence, so an encoded surrogate gives three.
    for (const auto& c : {Case{"abc", 3, "abc"}, Case{"\xC3\xA9", 1, "\xC3\xA9"}, Case{"\xC3", 1, "\xEF\xBF\xBD"},
                          Case{"\xE2\x82" "a", 2, "\xEF\xBF\xBD" "a"}, Case{"\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                          Case{"\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"}, Case{"\xEF\xBF\xBD", 1, "\xEF\xBF\xBD"},
                          Case{"\xC0\xAF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
        EXPECT_EQ(char_count(c.in), c.chars) << c.in;
        EXPECT_EQ(to_valid_utf8(c.in), c.valid) << c.in;
        // A U+FFFD already present in the input is valid text, so validity means that the
        // conversion changes nothing.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.valid) << c.in;
    }
    EXPECT_EQ(take_chars("가나다", 2), "가나");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    EXPECT_EQ(utf8_from_char(0xD800), "\xEF\xBF\xBD");
}

TEST(Unicode, ClassesAndTrimming) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u3000', U'\u2028', U'\u0085', U'\u202F'}) EXPECT_TRUE(is_white_space(c));
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'}) EXPECT_FALSE(is_white_space(c));
    EXPECT_TRUE(is_alphabetic(U'가'));
    EXPECT_TRUE(is_alphabetic(U'ª'));
    EXPECT_FALSE(is_alphabetic(U'1'));
    EXPECT_TRUE(is_numeric(U'٣'));
    EXPECT_TRUE(is_numeric(U'½'));
    EXPECT_TRUE(is_numeric(U'Ⅻ'));
    EXPECT_FALSE(is_numeric(U'x'));
    EXPECT_EQ(trim_ws("\u3000\t a b \u00A0\n"), "a b");
    EXPECT_EQ(trim_ws(" \u2003 "), "");
    EXPECT_EQ(trim_ws_start("  x "), "x ");
    EXPECT_EQ(trim_ws_end("  x "), "  x");
    // Broken or lone bytes at the end are characters of their own, not white space.
    EXPECT_EQ(trim_ws_end("x\xC2 "), "x\xC2");
    // A0 alone is a continuation byte; U+00A0 is encoded as C2 A0.
    EXPECT_EQ(trim_ws_end("x\xA0\xA0"), "x\xA0\xA0");
    EXPECT_EQ(trim_ws_end("x\xE3\x80 "), "x\xE3\x80");
    EXPECT_EQ(trim_ws_end("\xE3\x80\x80"), "");
    EXPECT_EQ(trim_ws_end("\x1F"), "\x1F");
}

TEST(Unicode, ChosungKey) {
    struct Case { const char* in; const char* out; };
    for (auto [in, out] : {Case{"봄 여름", "ㅂㅇㄹ"}, Case{"Spring 여름 2", "springㅇㄹ2"}, Case{"ㅎㄹ", "ㅎㄹ"},
                           Case{"", ""}, Case{" \t\u3000", ""}, Case{"İ", "i"}, Case{"까힣", "ㄲㅎ"}, Case{"ΣΑ", "σα"}}) {
        EXPECT_EQ(chosung_key(in), out) << in;
    }
    EXPECT_TRUE(has_hangul_consonant("ㅂㅇ"));
    // A composed syllable does not count, although it begins with a consonant.
    EXPECT_FALSE(has_hangul_consonant("봄"));
}
