/*
 * Checks three text helpers behind the web preview with tables of inputs and expected results:
 * cutting text to a length, counting its words, and turning a word count into minutes. They are
 * plain calls without a server or database, and a failure prints the case it came from.
 */
#include "web/web_preview.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvel;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The length counts characters after white space is collapsed: "abc def" cut at 4 leaves "abc ",
// whose blank goes before the ellipsis is added.
TEST(Shorten, CollapsesWhiteSpaceAndCutsAtCharacters) {
    const std::string a240 = repeat("a", 240);
    struct Case {
        const char* what;
        std::string text;
        std::size_t n;
        std::string expected;
    } cases[] = {
        {"exactly n kept", a240, 240, a240},
        {"one more is cut", a240 + "b", 240, a240 + "\u2026"},
        {"blank lines become one space", "two  \n\n\t words", 240, "two words"},
        {"ends trimmed", " \u3000 mid \u00A0", 240, "mid"},
        {"trailing space before the cut dropped", "abc def", 4, "abc\u2026"},
        {"characters, not bytes", "\uD55C\uAE00\uD55C\uAE00", 3, "\uD55C\uAE00\uD55C\u2026"},
        {"empty", "", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(web::shorten(c.text, c.n), c.expected) << c.what;
}

// Without spaces, two ideographs or kana make a word, rounded down: nine kana give 4.
TEST(CountWords, SpacesOrHalfTheIdeographs) {
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t expected;
    } cases[] = {
        {"spaced English", "one two  three\nfour", 4},
        {"Korean keeps its spaces", "\uD55C\uAD6D\uC5B4 \uBB38\uC7A5\uC740 \uB744\uC5B4\uC4F4\uB2E4", 3},
        {"1,000 ideographs", repeat("\u6F22", 1000), 500},
        {"kana without spaces", repeat("\u3042", 9), 4},
        {"English with a few ideographs", "this text has \u6F22\u5B57 in it", 6},
        {"empty", "", 0},
        {"only blanks", " \t\n ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(web::count_words(c.text), c.expected) << c.what;
}

// At 220 words a minute, 221 words need 2; the largest count is held at the 32-bit maximum.
TEST(ReadingMinutes, RoundsUpAndNeverZero) {
    struct Case {
        std::uint64_t words;
        std::uint32_t minutes;
    } cases[] = {{0, 1}, {3, 1}, {220, 1}, {221, 2}, {440, 2}, {441, 3}, {~0ull, 4'294'967'295u}};
    for (const auto& c : cases) EXPECT_EQ(web::reading_minutes(c.words), c.minutes) << c.words;
}

}  // namespace
