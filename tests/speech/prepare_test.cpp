/*
 * Follows text through speech preparation: clean-up with pronunciation rules, language detection,
 * splitting into quoted and narrated spans, cutting into pieces with pauses, and the finished
 * plan. The early tests call single stages, the later ones the whole chain, and the last goes
 * through the audio_prepare command and its JSON. Clean-up also runs the Korean or English
 * normaliser, so its expectations contain numbers already turned into words. The emoji test needs
 * Unicode's data file installed on the machine.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "speech/cleanup.h"
#include "speech/prepare.h"
#include "speech/segment.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/unicode.h"

using namespace orvel;
using namespace orvel::speech;
using nlohmann::json;

namespace {

// Compiles the rules anew for each call, so no rule carries over from one case to the next.
std::string clean(std::string_view text, std::string_view lang, const std::vector<PronRule>& rules = {}) {
    return clean_for_speech(text, lang, compile_pron_rules(rules));
}

// A plan as (text, pause) pairs, for compact expectations.
using Plan = std::vector<std::pair<std::string, std::uint32_t>>;
// Drops language and the dialogue flag; tests that check those call prepare_speech_text
// themselves.
Plan plan_of(std::string_view text, PrepareOpts opts = {}) {
    Plan out;
    for (const auto& s : prepare_speech_text(text, opts)) out.emplace_back(s.text, s.pause_after_ms);
    return out;
}

// The count is in copies of s, not characters or bytes: 50 copies of "word " are 250 characters.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SpeechCleanup, Steps) {
    struct Case {
        const char* lang;
        const char* in;
        const char* out;
    };
    // The language decides how an address is spoken: at and dot in English, 앳 and 닷 in Korean. A
    // hyphen between spaces becomes a comma, but one inside a word stays. Repeated tildes vanish,
    // while the one in 3~5 survives long enough for the normaliser to read it as a range.
    // Zero-width characters go without leaving a space, so the letters around them join.
    const Case cases[] = {
        {"en", "Write to Jane.Doe@Example.co.uk today", "Write to Jane dot Doe at Example dot co dot uk today"},
        {"ko", "메일 jane@example.com 으로", "메일 jane 앳 example 닷 com 으로"},
        {"ja", "jane@example.com", "jane at example dot com"},
        {"en", "See HTTPS://WWW.Example.COM/path?q=1#x now", "See www dot example dot com now"},
        {"en", "See https://www.www.Example.COM", "See example dot com"},
                {"en", "See www.example.com/a", "See example dot com"},
        {"en", "A note[12] and another¹²", "A note and another"},
        {"en", "Fine :) really ^^ yes T_T", "Fine really yes"},
        {"ko", "좋아요ㅋㅋㅋ 정말", "좋아요 정말"},
        {"en", "What?!? No!!!", "What? No!"},
        {"en", "Wait.... what", "Wait… what"},
        {"ko", "좋아~~ 3~5", "좋아 삼에서 오"},
        {"en", "Yes — no - maybe well-known", "Yes, no, maybe well-known"},
        {"en", "snake_case #tag *bold*", "snake case tag bold"},
        {"ja", "東京/大阪|京都", "東京 大阪 京都"},
        {"en", " , , ,", ""},
        {"en", "a\u200Bb\uFEFFc", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.lang), c.out) << c.in;
}

TEST(SpeechCleanup, PronunciationRules) {
    struct Case {
        std::vector<PronRule> rules;
        std::string in;
        // Null means the text is expected back unchanged, which saves repeating a long input.
        const char* out;
    };
    // A pattern is literal unless the third field is true, so the dots and brackets of "e.g.
    // (sic)?" match only themselves. The replacement expands dollar signs either way: for a
    // literal, $1 is empty and $$ gives one dollar sign. Rules run in order on each other's
    // output, cat to dog to wolf, and the invalid expression between them is skipped. They also
    // run before links and emoji are processed, or the URL and smiley rules would find nothing to
    // match.
    const Case cases[] = {
        {{{"e.g. (sic)?", "X"}}, "e.g. (sic)? and eXg. sic", "X and eXg. sic"},
        {{{R"((\w+)@home)", "$1 at home", true}}, "bob@home", "bob at home"},
        {{{"(a)", "$1$$"}}, "(a)", "$"},
        {{{"x", "y", false, false}, {"", "z"}}, "x", "x"},
        {{{"cat", "dog"}, {"(", "never", true}, {"dog", "wolf"}}, "cat", "wolf"},
        {{{"https://example.com/x", "example dot com slash x"}}, "Go to https://example.com/x", "Go to example dot com slash x"},
        {{{R"(\u{263A})", "smile", true}}, "a ☺ b", "a smile b"},
        // A runaway pattern hits its limit and leaves the text as it was.
        {{{"(a+)+b", "X", true}}, std::string(400, 'a'), nullptr},
    };
    for (const auto& c : cases) {
        const std::string expected = c.out ? c.out : c.in;
        EXPECT_EQ(clean(c.in, "en", c.rules), expected) << c.in;
    }
}

// Every fully-qualified emoji of Unicode's test file loses exactly its pictographic
// characters: flags, skin tones and joined emoji vanish; a keycap keeps its base.
TEST(SpeechCleanup, EmojiSequencesVanish) {
    std::ifstream in("/usr/share/unicode/emoji/emoji-test.txt");
    // Fatal, since without the file the loop would have nothing to check.
    ASSERT_TRUE(in) << "missing /usr/share/unicode/emoji/emoji-test.txt (Debian's unicode-data)";
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        // The status after the semicolon selects the lines; other statuses, such as unqualified
        // forms, are passed over.
        if (line.empty() || line[0] == '#' || line.find("; fully-qualified") == std::string::npos) continue;
        // The code points stand before the semicolon as hex numbers. For 0031 FE0F 20E3, the
        // keycap of 1, the loop below drops the last two and keeps "1".
        std::istringstream codes(line.substr(0, line.find(';')));
        std::string emoji, kept;
        for (std::string hex; codes >> hex;) {
            const auto c = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
            util::append_utf8(emoji, c);
            // Besides pictographs, the ranges take in variation selectors, the zero-width joiner,
            // the keycap mark and the tag characters used in some flags. Emoji outside them, such
            // as the watch at U+231A, land in kept and must come through unchanged. The ranges
            // therefore have to move together with those of the clean-up.
            const bool pictograph = (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || c == 0x20E3 ||
                                    (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2600 && c <= 0x27BF) ||
                                    (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) ||
                                    (c >= 0xE0020 && c <= 0xE007F);
            if (!pictograph) util::append_utf8(kept, c);
        }
        ++seen;
        if (kept == "#" || kept == "*") kept.clear();  // the clean-up turns these into spaces
        // Japanese is used because the English and Korean normalisers would turn a keycap's digit
        // into a word. When nothing is kept, the two spaces around the emoji must shrink to one.
        EXPECT_EQ(clean("go " + emoji + " now", "ja"), kept.empty() ? "go now" : "go " + kept + " now") << line;
    }
    // Guards against a file whose layout no longer fits the filter, where the loop would pass
    // without comparing anything.
    EXPECT_GT(seen, 3000);
}

TEST(SpeechSegments, LanguagesAndSpans) {
    // Kana makes a text Japanese even beside Han characters, while Han alone means Chinese. Latin
    // letters can outweigh Han: two against one is still zh, three against one is en. Empty text
    // falls back to en.
    const std::pair<const char*, const char*> langs[] = {
        {"안녕하세요 hello", "ko"}, {"漢字とかな", "ja"}, {"漢字", "zh"}, {"ab漢", "zh"}, {"abc漢", "en"},
        {"café", "en"}, {"", "en"}, {"hello world", "en"}};
    for (auto [text, lang] : langs) EXPECT_EQ(detect_script_lang(text), lang) << text;
    // Digits and quotes carry no language, so the span takes the one passed as second argument.
    EXPECT_EQ(span_lang("\"123\"", "ko"), "ko");

    // A quoted span keeps its quotation marks. The cases below give a single span when the quote
    // is never closed, uses straight single quotes or fills the whole text.
    auto spans = split_dialogue_spans("He said “come here” and left", true);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[1].text, "“come here”");
    EXPECT_TRUE(spans[1].dialogue);
    EXPECT_EQ(split_dialogue_spans("He said “come here and left", true).size(), 1u);
    EXPECT_EQ(split_dialogue_spans("it's 'fine'", true).size(), 1u);
    EXPECT_EQ(split_dialogue_spans("“all of it”", true).size(), 1u);

    // Closing quotes and spaces are skipped to find the mark that sets the pause, so a question
    // mark before ” still gives 420. Three dots count as an ellipsis, two only as a full stop.
    // With no mark at all the pause is 360.
    const std::pair<const char*, std::uint32_t> pauses[] = {
        {"Really?” ", 420}, {"Wait...", 480}, {"Note:", 280}, {"End.", 360}, {"끝。", 360}, {"Wow!", 400},
        {"…", 480}, {"", 360}, {"\")", 360}, {"Two..", 360}};
    for (auto [text, ms] : pauses) EXPECT_EQ(pause_after_ms(text), ms) << text;
}

TEST(SpeechSegments, Cuts) {
    // A 200-character part with M 160: a comma at 100 cuts there.
    const std::string before_comma = repeat("a", 99) + ",";
    const std::string comma_part = before_comma + " " + repeat("b", 99);
    // The part has 100 + 1 + 99 = 200 characters, over the limit of 160, and its comma lies beyond
    // the minimum of 56. The space after the cut belongs to neither piece.
    auto pieces = segment_span(comma_part, 160, 56, true, comma_part);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, before_comma);
    EXPECT_EQ(pieces[0].pause_ms, 170u);

    // The only comma at 20 is ignored; a clause boundary after 56 is used, else the last space.
    const std::string early_comma = repeat("a", 19) + ", " + repeat("b", 50) + " and " + repeat("c", 120);
    // The comma is character 20, below the minimum of 56. The word "and" ends at character 75,
    // between 56 and 160, so the cut falls right after it with a pause of 110.
    pieces = segment_span(early_comma, 160, 56, true, early_comma);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, repeat("a", 19) + ", " + repeat("b", 50) + " and");
    EXPECT_EQ(pieces[0].pause_ms, 110u);
    const std::string korean = repeat("가", 19) + ", " + repeat("나", 50) + "하고 " + repeat("다", 120);
    // The Korean ending 하고 plays the part of "and": it closes at character 73, and the cut follows
    // it.
    pieces = segment_span(korean, 160, 56, true, korean);
    EXPECT_EQ(pieces[0].text, repeat("가", 19) + ", " + repeat("나", 50) + "하고");
    EXPECT_EQ(pieces[0].pause_ms, 110u);
    const std::string spaced = repeat("a", 19) + ", " + repeat("b", 50) + " " + repeat("c", 120);
    // With no clause word, the cut falls back to the space after the b's, with the shortest pause,
    // 60.
    pieces = segment_span(spaced, 160, 56, true, spaced);
    EXPECT_EQ(pieces[0].text, repeat("a", 19) + ", " + repeat("b", 50));
    EXPECT_EQ(pieces[0].pause_ms, 60u);
    const std::string solid = repeat("가", 400);
    // Without a space or mark the text is cut at exactly 160 characters. 400 characters need three
    // pieces, and only the last gets the closing pause of 360.
    pieces = segment_span(solid, 160, 56, true, solid);
    ASSERT_EQ(pieces.size(), 3u);
    // Counted in characters: each 가 takes three bytes, so a limit in bytes would cut far earlier
    // and could split a letter.
    EXPECT_EQ(util::char_count(pieces[0].text), 160u);
    EXPECT_EQ(pieces[0].pause_ms, 60u);
    EXPECT_EQ(pieces[2].pause_ms, 360u);

    // Ellipses cut; the empty part after a trailing one still counts.
    pieces = segment_span("one…two", 200, 70, true, "one…two.");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].pause_ms, 480u);
    EXPECT_EQ(pieces[1].pause_ms, 360u);
    pieces = segment_span("one…", 200, 70, true, "one…");
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].pause_ms, 480u);
    // With false as the fourth argument the last piece gets 180 instead of the 360 of a finished
    // text.
    EXPECT_EQ(segment_span("one", 200, 70, false, "one").at(0).pause_ms, 180u);
    // Parts holding only punctuation yield no piece, so callers must be ready for an empty result.
    EXPECT_TRUE(segment_span(", , …", 200, 70, true, "x").empty());
}

TEST(SpeechPrepare, Plans) {
    // Input with nothing to say gives an empty plan, not a segment with empty text.
    EXPECT_TRUE(plan_of("").empty());
    EXPECT_TRUE(plan_of("  \n\t ").empty());
    EXPECT_TRUE(plan_of("!!!").empty());
    EXPECT_TRUE(plan_of("😀").empty());
    // Both sentences fit the length limit and stay in one segment, whose pause comes from the
    // final exclamation mark.
    EXPECT_EQ(plan_of("Hello   world.\nAgain!"), (Plan{{"Hello world. Again!", 400}}));

    PrepareOpts dialogue{.dialogue = true};
    auto segs = prepare_speech_text("He said “Come here.” and left.", dialogue);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[1].text, "“Come here.”");
    EXPECT_TRUE(segs[1].dialogue);
    // The full stop inside the quote would give 360, but more text follows, so the shorter pause
    // of 180 between spans applies.
    EXPECT_EQ(segs[1].pause_after_ms, 180u);
    EXPECT_FALSE(segs[0].dialogue);
    for (const auto& s : prepare_speech_text("He said “Come here.”", {})) EXPECT_FALSE(s.dialogue);
    // The last span gives nothing: the pause before it is raised to the end's, at most 360.
    EXPECT_EQ(plan_of("Come “😀”", dialogue), (Plan{{"Come", 360}}));
    // The text ends in a colon, whose pause of 280 is under the cap and so is taken as it is.
    EXPECT_EQ(plan_of("Note “😀”:", dialogue), (Plan{{"Note", 280}}));

    auto langs = prepare_speech_text("그는 “Hello there” 라고 말했다.", dialogue);
    // Language is judged span by span, so an English quote inside a Korean sentence is marked as
    // English.
    ASSERT_EQ(langs.size(), 3u);
    EXPECT_EQ(langs[0].lang, "ko");
    EXPECT_EQ(langs[1].lang, "en");

    // maxLen below 41 behaves as 40.
    const std::string long_text = repeat("a", 41) + " b " + repeat("word ", 50);
    EXPECT_EQ(plan_of(long_text, {.max_len = 10}), plan_of(long_text, {.max_len = 40}));
    // The opening run of 41 letters has no space to cut at, so it loses its last letter at a limit
    // of 40 and stays whole at 41.
    EXPECT_EQ(plan_of(long_text, {.max_len = 40}).at(0).first, repeat("a", 40));
    EXPECT_EQ(plan_of(long_text, {.max_len = 41}).at(0).first, repeat("a", 41));
    EXPECT_EQ(plan_of(long_text, {}), plan_of(long_text, {.max_len = 200}));
}

// Real prose, read as a Korean or an English listener would hear it.
TEST(SpeechPrepare, KoreanAndEnglishProse) {
    // Segments are joined with a bar, so an expected text without one also proves that the prose
    // was not split.
    auto text_of = [](std::string_view t) {
        std::string out;
        for (const auto& s : prepare_speech_text(t, {})) out += (out.empty() ? "" : " | ") + s.text;
        return out;
    };
    EXPECT_EQ(text_of("2024년 3월 5일 오후 3:30에 서울 강남구에서 회의가 열렸다. 참석자는 12명이었고, 회비는 ₩15,000이었다."),
              "이천이십사 년 삼월 오 일 오후 세 시 삼십 분에 서울 강남구에서 회의가 열렸다. 참석자는 열두 명이었고, 회비는 만오천 원이었다.");
    EXPECT_EQ(text_of("문의는 010-1234-5678 또는 help@orvel.example 로 주세요."),
              "문의는 공일공 일이삼사 오육칠팔 또는 help 앳 orvel 닷 example 로 주세요.");
    EXPECT_EQ(text_of("On March 5th, 1984, Dr. Smith paid $3.50 for 2 coffees at 7:05 pm."),
              "On March fifth, nineteen eighty-four, Doctor Smith paid three dollars and fifty cents for two coffees at seven oh five p m.");
}

TEST(SpeechPrepare, Command) {
    test::TestCore t;
    auto call = [&](const json& args) { return app::call_command(*t.core, "audio_prepare", args); };
    // Records a failed call and returns an empty string, so the result is never read when it holds
    // an error.
    auto text = [&](const json& args) {
        auto r = call(args);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? app::answer_text(*r) : std::string();
    };
    EXPECT_EQ(text({{"texts", json::array()}, {"opts", json::object()}}), "[]");
    EXPECT_EQ(text({{"texts", {"", "Tab\there \"quoted\"\\ \x01 한국"}}, {"opts", json::object()}}),
              R"([[],[{"text":"Tab here \"quoted\"\\ \u0001 한국","lang":"en","dialogue":false,"pauseAfterMs":360}]])");
    // Options may also come as an array, in the order dialogue, maxLen, rules, and a rule as from
    // and to. The explicit json::array calls are needed because nlohmann would turn a braced pair
    // of strings into an object.
    EXPECT_EQ(text({{"texts", {"x"}}, {"opts", json::array({false, 50, json::array({json::array({"x", "why"})})})}}),
              R"([[{"text":"why","lang":"en","dialogue":false,"pauseAfterMs":360}]])");
    // The unknown key in the rule is ignored and does not fail the call.
    EXPECT_EQ(text({{"texts", {"x"}}, {"opts", {{"rules", {{{"from", "x"}, {"to", "y"}, {"note", 1}}}}}}}),
              R"([[{"text":"y","lang":"en","dialogue":false,"pauseAfterMs":360}]])");

    // A null is refused and not treated as a missing key, for optional settings as well. The other
    // rows cover negative and fractional lengths, wrong types, a rule without its replacement, an
    // array with one element too many and rules given as an object.
    const json bad_opts[] = {
        {{"maxLen", -5}}, {{"maxLen", 12.5}}, {{"maxLen", nullptr}}, {{"dialogue", nullptr}}, {{"dialogue", "yes"}},
        {{"rules", {{{"from", "x"}}}}}, {{"rules", {{{"from", "x"}, {"to", "y"}, {"regex", nullptr}}}}},
        json::array({false, 50, json::array(), 1}), {{"rules", {json::array({"x"})}}}, {{"rules", {{"from", "x"}}}}};
    for (const auto& opts : bad_opts) {
        auto r = call({{"texts", {"x"}}, {"opts", opts}});
        ASSERT_FALSE(r) << opts.dump();
        // Only the prefix is compared, since the rest of the message varies with the row.
        EXPECT_TRUE(r.error().starts_with("invalid args `opts` for command `audio_prepare`: ")) << r.error();
    }
    // Both arguments are wrong here, and the error must name texts, which is therefore checked
    // first.
    auto r = call({{"texts", "x"}, {"opts", {{"maxLen", -1}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid args `texts`")) << r.error();
    // An empty opts object is accepted, but leaving the key out is an error.
    EXPECT_EQ(call({{"texts", {"x"}}}).error(),
              "invalid args `opts` for command `audio_prepare`: command audio_prepare missing required key opts");
    // A key given twice fails when the body is read.
    EXPECT_THROW(app::parse_command_args("audio_prepare", R"({"texts":[],"opts":{"maxLen":1,"maxLen":2}})"), app::ArgError);
}
