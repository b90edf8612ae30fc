/*
 * Checks how chapter text is cut into passages, split into search tokens, classed by script and
 * ranked against a question. The last test follows the whole path: chapters go through
 * cut_passages, the passages through choose_passages, and the chosen place is compared with the
 * expected one. Lengths and offsets count characters, not bytes, so many cases mix Latin, Hangul,
 * kana and Han text. One test rebuilds the ranking from search_tokens and bm25_rank_passages, so
 * it leans on the tests of those two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ai/passages.h"
#include "util/unicode.h"

namespace orvel::ai {
namespace {

// Builds long multi-byte text, which std::string(n, c) can't do because it repeats a single byte.
// n counts pieces, so a two-character piece taken 500 times gives 1000 characters.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// `n` letters with `mark` at each given index.
std::string letters_with(std::size_t n, std::vector<std::pair<std::size_t, char>> marks) {
    std::string s(n, 'a');
    // Overwrites in place, so the length stays n and each index must be below n. The marks are
    // single bytes like the letters, so a byte index here is also a character index.
    for (auto [at, c] : marks) s[at] = c;
    return s;
}

SearchedChapter chapter(std::uint64_t index, std::string text) {
    // Counted before text is moved from: a braced list is evaluated left to right, so a count
    // placed after the move would read a moved-from string.
    const auto chars = util::char_count(text);
    return {"t", index, std::move(text), chars};
}

struct Window {
    std::uint64_t start;
    std::size_t chars;
    bool operator==(const Window&) const = default;
};

TEST(CutPassages, WindowsEndAtSentenceEndsInTheirSecondHalf) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Window> windows;
    };
    // A window holds at most 1000 characters and ends just after the latest sentence end at index
    // 500 to 999, or at 1000 if there is none. With marks at 600, 650 and 700 the cut falls after
    // 700: 701 characters, then 1500 - 701 = 799. The final window isn't searched, so 900 letters
    // with a stop at 600 stay whole. A window of white space gives no passage but still uses up
    // its offsets, which is why "tail" starts at 2000.
    const std::vector<Case> cases = {
        {"no sentence end", std::string(2500, 'a'), {{0, 1000}, {1000, 1000}, {2000, 500}}},
        {"exactly 1000", std::string(1000, 'a'), {{0, 1000}}},
        {"1001 letters", std::string(1001, 'a'), {{0, 1000}, {1000, 1}}},
        {"full stop at index 499 is too early", letters_with(1500, {{499, '.'}}), {{0, 1000}, {1000, 500}}},
        {"full stop at index 500", letters_with(1500, {{500, '.'}}), {{0, 501}, {501, 999}}},
        {"full stop at index 999", letters_with(1500, {{999, '.'}}), {{0, 1000}, {1000, 500}}},
        {"the latest end wins", letters_with(1500, {{600, '.'}, {700, '\n'}, {650, '?'}}), {{0, 701}, {701, 799}}},
        {"exclamation mark", letters_with(1200, {{899, '!'}}), {{0, 900}, {900, 300}}},
        {"no cut search in the last window", letters_with(900, {{600, '.'}}), {{0, 900}}},
        {"Hangul da ends a sentence", repeat("가", 800) + "다" + repeat("나", 600), {{0, 801}, {801, 600}}},
        {"ideographic full stop", repeat("字", 700) + "。" + repeat("字", 500), {{0, 701}, {701, 500}}},
        {"white-space window dropped", std::string(999, 'a') + "." + repeat(" \n", 500) + "tail",
         {{0, 1000}, {2000, 4}}},
        {"empty text", "", {}},
        {"only spaces", std::string(1500, ' '), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto passages = cut_passages({chapter(7, c.text)});
        std::vector<Window> got;
        for (const auto& p : passages) {
            got.push_back({p.start, util::char_count(p.text)});
            EXPECT_EQ(p.chapter, 7u);
            EXPECT_EQ(p.chapter_chars, util::char_count(c.text));
        }
        // Also catches missing passages, since the loop above checks nothing when the result is
        // empty.
        EXPECT_EQ(got, c.windows);
    }
}

TEST(CutPassages, ChaptersKeepTheirIndexAndOffsets) {
    // The text has 1200 characters but the stated chapter length is 5000. That length must reach
    // the passages as given, not be recounted from the text.
    SearchedChapter read_part{"two", 2, std::string(1200, 'b'), 5000};
    const auto passages = cut_passages({chapter(0, "  short one.  "), read_part});
    ASSERT_EQ(passages.size(), 3u);
    EXPECT_EQ(passages[0].text, "  short one.  ");  // kept as cut
    EXPECT_EQ(passages[1].chapter, 2u);
    EXPECT_EQ(passages[1].start, 0u);
    // Offsets restart at 0 in each chapter, so this is 1000 characters into the second chapter,
    // whatever the first one held.
    EXPECT_EQ(passages[2].start, 1000u);
    EXPECT_EQ(passages[2].chapter_chars, 5000u);
}

TEST(SearchTokens, WordsAndCjkPairs) {
    // A run of CJK characters gives overlapping pairs, so three characters make two tokens, and a
    // lone one stands by itself. Switching between CJK and other letters ends a token. Repeats
    // stay, in text order. A capital sigma at the end of a word becomes the plain small sigma, not
    // the word-final form.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Hello, World", {"hello", "world"}},
        {"한국어 책", {"한국", "국어", "책"}},
        {"abc한국", {"abc", "한국"}},
        {"책abc책", {"책", "abc", "책"}},
        {"Where is Tom? Tom!", {"where", "is", "tom", "tom"}},
        {"日本語のテキスト", {"日本", "本語", "語の", "のテ", "テキ", "キス", "スト"}},
        {"ㄱㄴㄷ", {"ㄱㄴ", "ㄴㄷ"}},
        {"İstanbul", {"i\u0307stanbul"}},
        {"ÀÉÎ naïve CAFÉ", {"àéî", "naïve", "café"}},
        {"ΣΑΣ", {"σασ"}},
        {"ǅemal", {"ǆemal"}},
        {"x²y ١٢٣ Ⅻ", {"x²y", "١٢٣", "ⅻ"}},
        {"a1_b-c", {"a1", "b", "c"}},
        {"ªº", {"ªº"}},
        {"…!? — ", {}},
        {"", {}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(search_tokens(text), tokens) << text;
}

TEST(ScriptClass, MajorityOfTheFirst4000Characters) {
    // Hangul needs a third of the letters: 1 of 3 passes, 1 of 4 doesn't. Kana needs a fifth: 5 of
    // 25 passes, 5 of 26 doesn't. Han must outnumber the Latin letters, so 2 against 2 is Other.
    // In the 4000-character case the cut leaves 1000 Hangul of 4000, a quarter; the full text
    // would have 2000 of 5000 and pass.
    const std::vector<std::tuple<const char*, std::string, ScriptClass>> cases = {
        {"empty", "", ScriptClass::Other},
        {"english", "Hello there", ScriptClass::Other},
        {"korean", "안녕하세요", ScriptClass::Korean},
        {"korean with names", "철수는 Tom과 Jerry를 만났다", ScriptClass::Korean},
        {"a third is enough", "가ab", ScriptClass::Korean},
        {"under a third", "가abc", ScriptClass::Other},
        {"digits count for nothing", "가1234567!?", ScriptClass::Korean},
        {"japanese", "こんにちは世界", ScriptClass::Japanese},
        {"a fifth of kana", "東京タワーですabcdefghijklmnopqr", ScriptClass::Japanese},
        {"under a fifth", "東京タワーですabcdefghijklmnopqrs", ScriptClass::Other},
        {"han", "中文文本", ScriptClass::Han},
        {"han ties with latin", "漢字ab", ScriptClass::Other},
        {"han over latin", "漢字a", ScriptClass::Han},
        {"only the first 4000 count", std::string(3000, 'a') + repeat("가", 2000), ScriptClass::Other},
        {"hangul first", repeat("가", 2000) + std::string(3000, 'a'), ScriptClass::Korean},
    };
    for (const auto& [name, text, want] : cases) EXPECT_EQ(script_class(text), want) << name;
}

TEST(Bm25, ScoresMatchTheFormula) {
    const std::vector<std::vector<std::string>> tokens = {{"tom", "ran"}, {"cat"}, {"tom", "tom", "cat", "sat"}};
    const DocFrequencies df = {{"tom", 2}, {"cat", 2}};
    const double avg = 7.0 / 3;
    // Hits come back in passage order, not by score: passage 2 scores about 0.54 and passage 0
    // about 0.50, yet 0 is first. Passage 1 lacks the term and is left out.
    const auto hits = bm25_rank_passages(tokens, {"tom"}, df, 3, avg);
    ASSERT_EQ(hits.size(), 2u);
    const double idf = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1);
    EXPECT_EQ(hits[0].first, 0u);
    EXPECT_DOUBLE_EQ(hits[0].second, idf * 1 * 2.2 / (1 + ((2 * 0.75) / avg + 0.25) * 1.2));
    EXPECT_EQ(hits[1].first, 2u);
    EXPECT_DOUBLE_EQ(hits[1].second, idf * 2 * 2.2 / (2 + ((4 * 0.75) / avg + 0.25) * 1.2));

    // A term in every passage still counts; the average is never below 1.
    const auto everywhere = bm25_rank_passages({{"x"}, {"x"}}, {"x"}, {{"x", 2}}, 2, 0.25);
    ASSERT_EQ(everywhere.size(), 2u);
    EXPECT_GT(everywhere[0].second, 0);
    // The average passed in is 0.25 but counts as 1, so the length part is 0.75 + 0.25 = 1 and the
    // score is just log(1.2), about 0.18.
    EXPECT_DOUBLE_EQ(everywhere[0].second,
                     std::log((2 - 2 + 0.5) / (2 + 0.5) + 1) * 2.2 / (1 + ((1 * 0.75) / 1 + 0.25) * 1.2));

    EXPECT_TRUE(bm25_rank_passages(tokens, {"dog"}, df, 3, avg).empty());
}

// Takes the place first and the text last, unlike the field order of Passage.
Passage at(std::uint64_t chapter, std::uint64_t start, std::string text) { return {std::move(text), chapter, start, 5000}; }

// Keeps the order of the passages, so comparing the result checks their order as well as the
// choice.
std::vector<std::pair<std::uint64_t, std::uint64_t>> places(const std::vector<Passage>& ps) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& p : ps) out.emplace_back(p.chapter, p.start);
    return out;
}

using Places = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(ChoosePassages, BestHitsInBookOrder) {
    const std::vector<Passage> book = {
        at(2, 0, "Tom went out. The sky was grey and the road was long."),
        at(2, 1000, "Tom and tom again: Tom."),
        at(5, 0, "Tom Tom Tom"),
        at(6, 0, "Nobody of that name here."),
        at(7, 0, "Nothing."),
    };
    struct Case {
        const char* query;
        std::size_t k;
        Places want;
    };
    // The k best hits are picked by score, then returned in book order. Passages without a query
    // term don't fill up a short list: k = 8 still gives three. With no tokens or no match the end
    // of the book is returned instead, at most four passages even when k is 8.
    const std::vector<Case> cases = {
        {"tom", 2, {{2, 1000}, {5, 0}}},
        {"tom", 3, {{2, 0}, {2, 1000}, {5, 0}}},
        {"Where is Tom? Tom!", 8, {{2, 0}, {2, 1000}, {5, 0}}},
        {"?!…", 8, {{2, 1000}, {5, 0}, {6, 0}, {7, 0}}},
        {"?!…", 2, {{6, 0}, {7, 0}}},
        {"dragon", 3, {{5, 0}, {6, 0}, {7, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(places(choose_passages(book, c.query, c.k)), c.want) << c.query << " k=" << c.k;
    EXPECT_TRUE(choose_passages({}, "tom", 4).empty());
}

TEST(ChoosePassages, EqualScoresKeepBookOrder) {
    const std::vector<Passage> book = {at(1, 0, "red fox"), at(3, 0, "red fox"), at(4, 0, "blue")};
    EXPECT_EQ(places(choose_passages(book, "fox", 1)), (Places{{1, 0}}));
}

// The choice must rank exactly as the plain BM25 over full statistics: every token's document
// frequency, counted once per passage.
TEST(ChoosePassages, AgreesWithPlainBm25) {
    const std::vector<std::string> vocabulary = {"Tom", "river", "night", "letter", "강가", "편지를", "the", "a", "Über"};
    std::vector<Passage> book;
    unsigned seed = 17;
    // The comma operator updates seed first, then yields a number from 0 to 999. The fixed seed
    // and wrapping unsigned arithmetic make the same book on each run.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 1000; };
    for (std::uint64_t i = 0; i < 40; ++i) {
        std::string text;
        for (std::size_t w = 3 + next() % 30; w > 0; --w) text += vocabulary[next() % vocabulary.size()] + " ";
        // Four passages to a chapter, so the book is already in order of chapter and start.
        book.push_back(at(i / 4, (i % 4) * 1000, text));
    }
    for (const std::string query : {"Tom and the river", "강가에서 편지를", "über letter night", "a a a the"}) {
        auto terms = search_tokens(query);
        std::sort(terms.begin(), terms.end());
        // unique drops only neighbouring repeats, hence the sort before it. "a a a the" becomes
        // two terms.
        terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
        std::vector<std::vector<std::string>> tokens;
        DocFrequencies df;
        double total = 0;
        for (const auto& p : book) {
            tokens.push_back(search_tokens(p.text));
            total += static_cast<double>(tokens.back().size());
            // A copy, because tokens must keep its repeats for the term counts while df counts a
            // passage once per token.
            auto distinct = tokens.back();
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            for (const auto& t : distinct) ++df[t];
        }
        auto hits = bm25_rank_passages(tokens, terms, df, static_cast<double>(book.size()), total / static_cast<double>(book.size()));
        // Without hits choose_passages would fall back to the end of the book, and the comparison
        // below would not hold.
        ASSERT_FALSE(hits.empty()) << query;
        // Stable, so passages with equal scores stay in book order and the earlier one wins a
        // place among the first k.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t k = 2; k <= 8; ++k) {
            Places want;
            for (std::size_t i = 0; i < k && i < hits.size(); ++i) want.emplace_back(book[hits[i].first].chapter, book[hits[i].first].start);
            std::sort(want.begin(), want.end());
            EXPECT_EQ(places(choose_passages(book, query, k)), want) << query << " k=" << k;
        }
    }
}

TEST(ChoosePassages, KoreanQuestionFindsItsPassage) {
    const std::vector<SearchedChapter> chapters = {
        chapter(0, repeat("바람이 불었다. ", 120)),
        chapter(1, repeat("그녀는 서울역에서 기차를 기다렸다. ", 10) + repeat("비가 왔다. ", 150)),
    };
    const auto passages = cut_passages(chapters);
    // The question and the text share no whole word, since the endings differ, but they share
    // pairs such as 기차 and 기다. The matching sentences fill the first 200 characters of chapter 1,
    // inside its first window.
    const auto chosen = choose_passages(passages, "기차는 어디에서 기다렸나?", 2);
    ASSERT_FALSE(chosen.empty());
    EXPECT_EQ(chosen.front().chapter, 1u);
    EXPECT_EQ(chosen.front().start, 0u);
}

}  // namespace
}  // namespace orvel::ai
