/*
 * Tests a text search that ignores case, appends numbered hits with a snippet of context to the
 * caller's vector, and stops at a fixed limit. Cases go through find(), which starts with an empty
 * vector and chapter 7, except the limit test: it calls search_in_text() itself because two calls
 * must share one vector. The last test covers line tidying and searches its output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/search_text.h"

using namespace orvel::reader;

namespace {

std::vector<SearchHit> find(std::string_view text, std::string_view query) {
    std::vector<SearchHit> hits;
    search_in_text(text, query, 7, hits);
    return hits;
}

}  // namespace

TEST(SearchText, CaseFoldAcrossScripts) {
    struct Case {
        const char* text;
        const char* query;
        std::size_t hits;
    };
    // Folding maps one character to one. Accents still count, so "άλφα" misses "ΑΛΦΑ", and "ß"
    // does not become "ss", while the dotted capital I (U+0130) does match a plain "i".
    for (const Case& c : {Case{"The Whale, the whale", "WHALE", 2}, Case{"война и мир", "ВОЙНА", 1},
                          Case{"ΑΛΦΑ", "άλφα", 0}, Case{"ΑΛΦΑ beta", "αλφα", 1}, Case{"한국어 텍스트", "텍스트", 1},
                          Case{"Straße", "strasse", 0}, Case{"\xC4\xB0stanbul", "istanbul", 1}}) {
        EXPECT_EQ(find(c.text, c.query).size(), c.hits) << c.text << " / " << c.query;
    }
    EXPECT_EQ(fold_char(U'\u00B5'), U'\u00B5');
    EXPECT_EQ(fold_char(U'\u00C9'), U'\u00E9');
}

TEST(SearchText, OccurrencesDoNotOverlap) {
    auto hits = find("aaaa", "aa");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].occurrence, 0u);
    EXPECT_EQ(hits[1].occurrence, 1u);
    EXPECT_EQ(hits[1].chapter, 7u);
    EXPECT_TRUE(find("a", "aa").empty());
}

TEST(SearchText, SnippetContextAndEllipses) {
    const std::string pad40(40, 'x');
    struct Case {
        std::string text;
        std::string snippet;
    };
    for (const Case& c : {
             Case{"Hit here", "Hit here"},
             // Exactly 40 characters before: the window starts at the first one.
             Case{pad40 + "Hit", pad40 + "Hit"},
             Case{"y" + pad40 + "Hit", "\u2026" + pad40 + "Hit"},
             Case{"Hit" + pad40 + "z", "Hit" + pad40 + "\u2026"},
             Case{"  a\n\n\tHit \r\n b  ", "a Hit b"},
         }) {
        auto hits = find(c.text, "hit");
        ASSERT_EQ(hits.size(), 1u) << c.text;
        EXPECT_EQ(hits[0].snippet, c.snippet) << c.text;
    }
    // Context counts characters, not bytes.
    std::string korean;
    for (int i = 0; i < 41; ++i) korean += "\xEA\xB0\x80";  // 가
    auto hits = find(korean + "Hit", "hit");
    ASSERT_EQ(hits.size(), 1u);
    // Each character takes three bytes, so substr(3) drops the first of the 41 and leaves the 40
    // that fit before the hit.
    EXPECT_EQ(hits[0].snippet, "\u2026" + korean.substr(3) + "Hit");
}

TEST(SearchText, StopsAtTheLimit) {
    std::string text;
    // The matches must outnumber the limit for this case to show anything.
    for (int i = 0; i < 400; ++i) text += "word ";
    std::vector<SearchHit> hits;
    search_in_text(text, "word", 0, hits);
    ASSERT_EQ(hits.size(), k_max_search_hits);
    EXPECT_EQ(hits.back().occurrence, k_max_search_hits - 1);
    // The vector is already full, so a second chapter adds nothing: the limit covers the whole
    // vector, not one call.
    search_in_text(text, "word", 1, hits);
    EXPECT_EQ(hits.size(), k_max_search_hits);
}

TEST(SearchText, TidyLines) {
    EXPECT_EQ(tidy_text_lines("  one \r\n\r\n \u00A0\ntwo\nthree"), "one\ntwo\nthree");
    EXPECT_EQ(tidy_text_lines("one\n"), "one");
    EXPECT_EQ(tidy_text_lines(" \n\t\n"), "");
    // A space in the query never matches across a line break.
    EXPECT_TRUE(find(tidy_text_lines("end of\nline"), "of line").empty());
}
