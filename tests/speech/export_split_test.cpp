/*
 * Checks how text is split into sentences for export, each with a flag that tells whether it ends
 * its paragraph. The tables run whole texts through split_sentences(), first for where sentences
 * and paragraphs end, then for how overlong sentences are cut. The last test calls
 * flush_sentence() directly to fix what it does to its buffer and its output list.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "speech/export_split.h"

namespace orvel::speech {
namespace {

using Sentences = std::vector<std::pair<std::string, bool>>;

// Turns the result into plain pairs, which gtest can compare with the expected list in one step.
Sentences split(std::string_view text) {
    Sentences out;
    for (auto& s : split_sentences(text)) out.emplace_back(std::move(s.text), s.ends_paragraph);
    return out;
}

std::string times(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ExportSplit, SentenceAndParagraphEnds) {
    struct Case {
        const char* name;
        std::string text;
        Sentences want;
    };
    // A terminator ends a sentence when a space or the end of the line follows, possibly after
    // closing quotes or brackets; that is why "3.14" and "out.Really" stay whole. Pieces without a
    // letter or digit are dropped, and the paragraph flag then falls to the last sentence kept:
    // "Real text. ..." gives just "Real text." with true.
    const Case cases[] = {
        {"full stop and space", "Hello world. Next one", {{"Hello world.", false}, {"Next one", true}}},
        {"full stop before a letter or digit", "Version 3.14 is out.Really", {{"Version 3.14 is out.Really", true}}},
        {"quote stays with its exclamation mark", "\"Stop!\" she said.", {{"\"Stop!\"", false}, {"she said.", true}}},
        {"runs of terminators, ellipsis, ideographic stop",
         "Wait... what?! Yes\u2026 No\u3002 Ok",
         {{"Wait...", false}, {"what?!", false}, {"Yes\u2026", false}, {"No\u3002", false}, {"Ok", true}}},
        {"ideographic stop straight into the next sentence",
         "\u4eca\u65e5\u306f\u6674\u308c\u3002\u660e\u65e5\u306f\u96e8\u3002",
         {{"\u4eca\u65e5\u306f\u6674\u308c\u3002\u660e\u65e5\u306f\u96e8\u3002", true}}},
        {"fullwidth marks and closing brackets",
         "\u300c\u884c\u3053\u3046\uff01\u300d \u306f\u3044\uff1f",
         {{"\u300c\u884c\u3053\u3046\uff01\u300d", false}, {"\u306f\u3044\uff1f", true}}},
        {"punctuation, symbols and emoji only", "!!! ??? \u2014 \U0001F642\U0001F642", {}},
        {"a single letter", "a", {{"a", true}}},
        {"a single digit", "  7  ", {{"7", true}}},
        {"paragraph flags over two lines", "One.\nTwo. Three.", {{"One.", true}, {"Two.", false}, {"Three.", true}}},
        {"empty and blank lines", "One.\n\n \t\nTwo.", {{"One.", true}, {"Two.", true}}},
        {"CRLF line ends", "One.\r\nTwo.\r\n", {{"One.", true}, {"Two.", true}}},
        {"a trailing run of dots is dropped; the sentence before it ends the paragraph",
         "Real text. ...",
         {{"Real text.", true}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text), c.want) << c.name;
}

TEST(ExportSplit, LongSentencesAreCutAt400Characters) {
    struct Case {
        const char* name;
        std::string text;
        Sentences want;
    };
    const std::string a299 = times("a", 299);
    // Positions count from 1. A sentence over 400 characters is cut after the last comma within
    // reach if that lies past 134, else after the last space past 134, else at 400. With 133
    // letters, a space and 300 more, the space at 134 is too early: the first piece takes 133 + 1
    // + 266 = 400 and 34 remain. Spaces at a cut are trimmed, so a piece can be shorter than its
    // cut position.
    const Case cases[] = {
        {"no comma or space: 400, 400, 200",
         times("a", 1000),
         {{times("a", 400), false}, {times("a", 400), false}, {times("a", 200), true}}},
        {"after the last comma when it lies past position 134",
         a299 + "," + times("b", 200),
         {{a299 + ",", false}, {times("b", 200), true}}},
        {"after the last space when the comma is too early",
         times("a", 99) + "," + times("b", 149) + " " + times("c", 250),
         {{times("a", 99) + "," + times("b", 149), false}, {times("c", 250), true}}},
        {"comma at 135 is far enough",
         times("a", 134) + "," + times("b", 300),
         {{times("a", 134) + ",", false}, {times("b", 300), true}}},
        {"comma at 134 is not; a space at 135 is",
         times("a", 133) + "," + " " + times("b", 300),
         {{times("a", 133) + ",", false}, {times("b", 300), true}}},
        {"a space at 134 is not either",
         times("a", 133) + " " + times("b", 300),
         {{times("a", 133) + " " + times("b", 266), false}, {times("b", 34), true}}},
        {"characters, not bytes, are counted",
         times("\uac00", 800),
         {{times("\uac00", 400), false}, {times("\uac00", 400), true}}},
        {"exactly 400 stays whole", times("\uac00", 400), {{times("\uac00", 400), true}}},
        {"the pieces of a cut sentence end no paragraph before the next sentence",
         times("a", 450) + ". Next.",
         {{times("a", 400), false}, {times("a", 50) + ".", false}, {"Next.", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text), c.want) << c.name;
}

// The buffer is emptied even when it yields nothing, as with " --- ", so that leftovers cannot run
// into the next sentence. Sentences are appended to the list, which therefore keeps its one entry.
TEST(ExportSplit, FlushSentenceEmptiesTheBuffer) {
    std::u32string buffer = U"  Hello there.  ";
    std::vector<std::string> out;
    flush_sentence(buffer, out);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(out, std::vector<std::string>{"Hello there."});
    buffer = U" --- ";
    flush_sentence(buffer, out);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace orvel::speech
