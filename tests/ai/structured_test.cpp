/*
 * Pins down both directions of structured replies: what is sent, meaning the JSON instruction and
 * the schema rewritten for Gemini, and the way back from model text to a JSON value. On the way
 * back the think filter takes streamed chunks in order and keeps state between them, while
 * extract_json works on a complete text and parse_service_json reads strictly. A plain reference
 * scan, built on parse_service_json, is compared with extract_json on random texts. The steps of
 * the Gemini refusal test depend on their order, since what one call learns changes later answers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/errors.h"
#include "ai/providers/requests.h"
#include "ai/providers/structured.h"
#include "util/unicode.h"

using namespace orvel;
using nlohmann::json;

namespace {

ai::AiTarget target_of(std::string_view provider, std::string_view model) {
    return ai::make_ai_target(*ai::provider_by_id(provider), std::nullopt, "key-1", model);
}

// The code string stays the same for every status, 500 included, so callers vary only the status
// and the message.
ai::AiCallError http_error(std::uint16_t status, std::string message) {
    return ai::AiCallError{ai::AiCallError::Http{"INVALID_ARGUMENT", std::move(message), status}};
}

// Gives depth openings followed by as many closings, so nested(3) is [[[]]]. A negative depth
// would turn into a huge unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The bracket scan read the plain way: from every opening, walk on until the count is back
// to zero, then try that part.
std::optional<json> scan_the_plain_way(std::string_view text) {
    // Starts at each bracket, even one inside the quotes of an earlier candidate, because this
    // loop tracks no quoting. In {"k": "[4]" the brace never closes, and the walk from [ is what
    // yields [4].
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[' && text[i] != '{') continue;
        int depth = 0;
        bool quoted = false, escaped = false;
        for (std::size_t j = i; j < text.size(); ++j) {
            const char c = text[j];
            if (quoted) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '[' || c == '{') {
                // Both kinds share one counter. In {"a": [1} the walk from the brace only gets
                // back to 1; the walk from [ reaches 0 at }, and the parser then refuses [1}.
                ++depth;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                auto v = ai::parse_service_json(text.substr(i, j - i + 1));
                if (v) return v;
                // A balanced part that does not parse ends only this candidate; the search goes on
                // from the next character.
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(AiStructured, ReplyInstructionAddsTheSchemaOnlyWhenAsked) {
    const json schema = json::parse(R"({"type": "object", "required": ["a"], "properties": {"a": {"type": "string"}}})");
    // The schema stands here as nlohmann::json dumps it, with sorted keys, although the input
    // begins with type.
    const std::string instruction =
        "\n\nReply with a single JSON value only \u2014 no code fences, no commentary before or after \u2014 that "
        "matches this JSON Schema:\n{\"properties\":{\"a\":{\"type\":\"string\"}},\"required\":[\"a\"],\"type\":"
        "\"object\"}";
    struct Case {
        // Unset adds nothing, while an empty string still adds the two line breaks.
        std::optional<std::string> extra;
        bool with_schema;
        bool add;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, true, false, "Be brief."},
        {"Book text.", true, false, "Be brief.\n\nBook text."},
        {std::nullopt, false, true, "Be brief."},
        {std::nullopt, true, true, "Be brief." + instruction},
        {"Book text.", true, true, "Be brief.\n\nBook text." + instruction},
        {"", false, false, "Be brief.\n\n"},
    };
    for (const auto& c : cases) {
        ai::ProviderRequest r;
        r.system = "Be brief.";
        r.system_extra = c.extra;
        if (c.with_schema) r.schema = schema;
        EXPECT_EQ(ai::json_reply_instruction(r, c.add), c.expected) << c.expected;
    }
}

// Only a string under type is upper-cased: the list ["integer", "null"] stays as it is, and a
// property that happens to be called type keeps its name while its own schema is converted.
// Upper-casing goes beyond ASCII, so one ß becomes SS.
TEST(AiStructured, GeminiSchemaUpperCasesTypesAndDropsAdditionalProperties) {
    const json in = json::parse(R"({"type": "array", "items": {"type": "object", "additionalProperties": false,
        "properties": {"type": {"type": "string"}, "n": {"type": ["integer", "null"], "enum": [1, 2]}}}})");
    const json expected = json::parse(R"({"items": {"properties": {"type": {"type": "STRING"},
        "n": {"type": ["integer", "null"], "enum": [1, 2]}}, "type": "OBJECT"}, "type": "ARRAY"})");
    EXPECT_EQ(ai::gemini_schema(in), expected);
    EXPECT_EQ(ai::gemini_schema(json::parse(R"([{"type": "straße"}, 3, "x"])")),
              json::parse(R"([{"type": "STRASSE"}, 3, "x"])"));
}

TEST(AiStructured, GeminiThinkingRefusalIsLearnedOnceForGemini3Models) {
    // What is learned is kept outside the target, under the model name, so this test uses a name
    // of its own.
    const auto gemini = target_of("gemini", "gemini-3-learn-test");
    ASSERT_TRUE(ai::gemini_thinking_allowed(gemini.model));

    // Failures that say nothing about thinking, or come from elsewhere, teach nothing.
    EXPECT_FALSE(ai::learn_no_thinking_model(gemini, http_error(400, "Invalid value at 'contents'")));
    // Each of these misses one condition: here the status, next an error that is not HTTP, then a
    // provider other than Gemini.
    EXPECT_FALSE(ai::learn_no_thinking_model(gemini, http_error(500, "thinking failed")));
    EXPECT_FALSE(ai::learn_no_thinking_model(gemini, ai::AiCallError{ai::AiCallError::Other{"thinking"}}));
    EXPECT_FALSE(ai::learn_no_thinking_model(target_of("openai", "gemini-3-learn-test"),
                                             http_error(400, "thinking is not supported")));
    const auto older = target_of("gemini", "gemini-2.5-learn-test");
    EXPECT_FALSE(ai::gemini_thinking_allowed(older.model));
    EXPECT_FALSE(ai::learn_no_thinking_model(older, http_error(400, "Thinking is not supported")));
    EXPECT_TRUE(ai::gemini_thinking_allowed(gemini.model));

    // The word is found whatever its case. True means newly learned, which is the caller's cue to
    // resend once.
    EXPECT_TRUE(ai::learn_no_thinking_model(gemini, http_error(400, "THINKING level is not supported for this model.")));
    EXPECT_FALSE(ai::gemini_thinking_allowed(gemini.model));
    // Already known: the caller does not resend a second time.
    EXPECT_FALSE(ai::learn_no_thinking_model(gemini, http_error(400, "Thinking level is not supported")));
    // The full name has to match; a longer name that begins with the learned one is unaffected.
    EXPECT_TRUE(ai::gemini_thinking_allowed("gemini-3-learn-test-other"));
}

// A tail that could begin a tag is held until the next chunk decides: "a <" shows "a ", and the
// following "b" comes out as "<b". Line breaks right after a closing tag are dropped if they
// arrive in the same chunk, but kept if they open the next one.
TEST(AiStructured, ThinkFilterHidesReasoningAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> visible;  // one per chunk
        // A held "<thin" is released here, since no further chunk can complete it; the text of a
        // block that never closed stays hidden.
        std::string finished;
    };
    const Case cases[] = {
        {{"Hello <thi", "nk>plan</think>\n\nWorld"}, {"Hello ", "World"}, ""},
        {{"a <", "b"}, {"a ", "<b"}, ""},
        {{"<think>never closed"}, {""}, ""},
        {{"plain reply"}, {"plain reply"}, ""},
        {{"ends with <thin"}, {"ends with "}, "<thin"},
        {{"<think>a</thi", "nk>\r\nb<think>c</think>d"}, {"", "bd"}, ""},
        {{"<think>x</think>", "\nnext"}, {"", "\nnext"}, ""},
        {{"<think>x<", "/", "think>y"}, {"", "", "y"}, ""},
        {{"<THINK>shown</THINK>"}, {"<THINK>shown</THINK>"}, ""},
        {{"x</think>y"}, {"x</think>y"}, ""},
        {{"é<think>", "ü</think>ö"}, {"é", "ö"}, ""},
    };
    for (const auto& c : cases) {
        // The filter carries held text and an open block from chunk to chunk, so each case needs a
        // fresh one, fed in order and finished last.
        ai::ThinkFilter f;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(ai::strip_think_blocks(f, c.chunks[i]), c.visible[i]) << c.chunks[0] << " chunk " << i;
        EXPECT_EQ(ai::finish(f), c.finished) << c.chunks[0];
    }
}

// Only objects and arrays count as values; 42 and a bare string are valid JSON but give nothing.
// With 300 nested pairs and a limit of 256, the first 44 openings are refused and the 45th gives
// the value.
TEST(AiStructured, ExtractJsonFindsTheValueInModelText) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;  // JSON text
    };
    const Case cases[] = {
        {"  {\"a\": 1}\n", R"({"a":1})"},
        {"Here it is:\n```json\n{\"a\": 1}\n```\nDone.", R"({"a":1})"},
        {"```\n[1, 2]\n```", "[1,2]"},
        {"```[3]```", "[3]"},
        {"~~~\n{\"a\": 1}\n~~~", R"({"a":1})"},
        {"x {bad} y [1, 2]", "[1,2]"},
        {"Result: {\"s\": \"}\"} end", R"({"s":"}"})"},
        {"Result: {\"s\": \"\\\"}\"} end", R"({"s":"\"}"})"},
        {"\"just text\"", std::nullopt},
        {"42", std::nullopt},
        {"no json here", std::nullopt},
        {"", std::nullopt},
        {"{{{{", std::nullopt},
        // A first line that is not a bare tag stays: only the bracket scan reads it.
        {"```json schema\n{\"a\": 1}\n```", R"({"a":1})"},
        {"```json schema [2]\n{\"a\": 1}\n```", "[2]"},
        // Inside a fence only the fence is searched.
        {"[9] ```\n{bad}\n```", std::nullopt},
        // Brackets are counted alike whatever their kind.
        {"{\"a\": [1}", std::nullopt},
        {"{\"a\": [1]} and {\"b\": 2}", R"({"a":[1]})"},
        // An opening inside the quotes of an earlier one starts its own candidate.
        {"{\"k\": \"[4]\"", "[4]"},
        {"{\"k\": \"\\\"[5]", "[5]"},
        {"{\"a\": 1, \"a\": 2}", R"({"a":2})"},
        {"prefix " + nested(256) + " suffix", json::parse(nested(256)).dump()},
        // Past the depth limit the outer candidates are refused and an inner one is found.
        {"prefix " + nested(300) + " suffix", json::parse(nested(256)).dump()},
    };
    for (const auto& c : cases) {
        auto v = ai::extract_json(c.text);
        if (c.expected) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(v->dump(), *c.expected) << c.text;
        } else {
            // The streamed part is evaluated only when the expectation fails, that is, when v
            // holds a value, so an empty v is not dereferenced.
            EXPECT_FALSE(v) << c.text << " gave " << v->dump();
        }
    }
}

TEST(AiStructured, BracketScanAgreesWithThePlainWalk) {
    // Texts made of the characters that matter, where quoting states part and meet again.
    constexpr std::string_view alphabet = "{}[]\"\\\\a1,: ";
    // A fixed seed repeats the same texts on each run. It must not be zero, because shifts and
    // xors would keep it zero.
    std::uint64_t seed = 88172645463325252ull;
    auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    int found = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const std::size_t length = 1 + next() % 40;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
        if (text.find("```") != std::string::npos) continue;
        const auto fast = ai::extract_json(text);
        const auto whole = ai::parse_service_json(std::string(orvel::util::trim_ws(text)));
        // A whole text that is an object or array wins before any scan. The text "[1]" with its
        // quotes parses as a string, so it goes to the scan, which finds [1] inside.
        const bool whole_counts = whole && (whole->is_object() || whole->is_array());
        const auto plain = whole_counts ? whole : scan_the_plain_way(orvel::util::trim_ws(text));
        ASSERT_EQ(fast.has_value(), plain.has_value()) << text;
        if (fast) {
            ++found;
            EXPECT_EQ(fast->dump(), plain->dump()) << text;
        }
    }
    // Two empty results agree as well, so this floor makes sure that enough texts really gave a
    // value to compare.
    EXPECT_GT(found, 1000);
}

// Unlike extract_json, this reader accepts a bare string, with white space around it. It refuses
// 1e999, which is beyond a double, and a lone 0xFF byte, which is not valid UTF-8.
TEST(AiStructured, ServiceJsonIsReadStrictlyAndWithinTheDepthLimit) {
    EXPECT_TRUE(ai::parse_service_json(nested(256)));
    EXPECT_FALSE(ai::parse_service_json(nested(257)));
    EXPECT_FALSE(ai::parse_service_json(R"({"a": 1} trailing)"));
    EXPECT_FALSE(ai::parse_service_json(R"({"a": 1e999})"));
    EXPECT_FALSE(ai::parse_service_json(""));
    EXPECT_FALSE(ai::parse_service_json("\"\xff\""));
    EXPECT_EQ(ai::parse_service_json(" \"text\" ")->get<std::string>(), "text");
    EXPECT_EQ(ai::parse_service_json(R"({"a": [true, null, -1, 2.5]})")->dump(), R"({"a":[true,null,-1,2.5]})");
}
