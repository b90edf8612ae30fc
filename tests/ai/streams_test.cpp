/*
 * Follows an answer from provider bytes to text, usage and stream events. The decoding tests feed
 * fixture files and hand-written bodies to StreamReader and append_utf8, often cut at every byte,
 * because the result must not depend on where network pieces end. The call tests queue answers in
 * a FakeService, point a run at it, drive stream_with_fallback or read_stream_response, and then
 * check the requests seen and the events sent. The clock passed in decides whether deltas go out
 * chunk by chunk or as one last delta. The final test holds the unit parser to the same results as
 * parse_service_json.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/providers/calls.h"
#include "ai/providers/catalogue.h"
#include "ai/providers/requests.h"
#include "ai/providers/stream_decode.h"
#include "ai/providers/stream_units.h"
#include "ai/providers/structured.h"
#include "ai/providers/streams.h"
#include "ai/runs.h"
#include "app/dispatcher.h"
#include "core/core.h"
#include "fake_service.h"
#include "net/executor.h"
#include "support/ai_stream_events.h"
#include "support/commands.h"
#include "support/log_capture.h"

using namespace orvel;
using nlohmann::json;
using namespace std::chrono_literals;
using ai::ProviderProtocol;

namespace {

// What one decoding gave. Text and error can both be set, as text sent before a failure is kept;
// usage stays at zero unless finish succeeds.
struct Decoded {
    std::string text;
    ai::Usage usage;
    std::optional<ai::AiCallError> error;
};

// Feeds the body in the given cuts (each the length of one piece; the rest goes last).
Decoded decode(ProviderProtocol protocol, std::string_view body, const std::vector<std::size_t>& cuts) {
    Decoded d;
    ai::StreamReader reader(protocol, [&](std::string_view t) { d.text += t; });
    std::size_t at = 0;
    for (std::size_t n : cuts) {
        // A cut longer than what is left moves the position past the end, where substr would
        // throw. Hence this check, and the one before the last piece.
        if (at >= body.size()) break;
        // Feeding goes on after an error on purpose: a case with text behind an error event can
        // then show that the reader passes none of it on.
        if (auto e = reader.feed(body.substr(at, n))) d.error = e;
        at += n;
    }
    if (at < body.size())
        if (auto e = reader.feed(body.substr(at))) d.error = e;
    // finish gives either the usage of the whole stream or an error. Only its failing branch
    // writes the error, so one that came from feed survives a finish that succeeds.
    auto end = reader.finish();
    if (end)
        d.usage = *end;
    else
        d.error = end.error();
    return d;
}

Decoded decode(ProviderProtocol protocol, std::string_view body) { return decode(protocol, body, {}); }

// The defaults are written out as explicit nulls, so a plain text chunk also carries "usage": null
// and "finish_reason": null, which the decoder has to read as nothing new.
std::string openai_chunk(const json& delta, const json& finish = nullptr, const json& usage = nullptr) {
    json c{{"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}, {"usage", usage}};
    return "data: " + c.dump() + "\n\n";
}

// The event name repeats the type inside the data. Other cases here send the data line alone and
// are still read, so the decoder must not depend on the event line.
std::string anthropic_event(const json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

std::string anthropic_text(std::string_view text) {
    return anthropic_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

const char* k_overloaded =
    R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})";

// A fixture file and what it must decode to. Usage lists input, output, cache read and cache write
// in that order, so the OpenAI-style file counts 70, 20, 30 and 0.
struct Fixture {
    ProviderProtocol protocol;
    const char* file;
    ai::Usage usage;
};
const Fixture k_fixtures[] = {
    {ProviderProtocol::openai, "openai.sse", {70, 20, 30, 0}},
    {ProviderProtocol::anthropic, "anthropic.sse", {10, 42, 0, 0}},
    {ProviderProtocol::gemini, "gemini.sse", {40, 12, 10, 0}},
    {ProviderProtocol::ollama, "ollama.ndjson", {26, 282, 0, 0}},
};

}  // namespace

TEST(AiStreamDecoding, EachServiceStreamGivesTheSameTextAndUsageWhereverItIsCut) {
    for (const auto& f : k_fixtures) {
        const std::string body = test::fixture_text(f.file);
        const Decoded whole = decode(f.protocol, body);
        ASSERT_FALSE(whole.error) << f.file;
        EXPECT_EQ(whole.text, "Héllo, 世界 🙂!") << f.file;
        EXPECT_EQ(whole.usage, f.usage) << f.file;
        // Tries every place for a single cut, so it also falls inside the separators, the JSON and
        // the characters of several bytes: 世 takes three bytes and 🙂 four.
        for (std::size_t cut = 1; cut < body.size(); ++cut) {
            const Decoded two = decode(f.protocol, body, {cut});
            // An assertion that stops the test, because a broken cut would otherwise be reported
            // again for nearly every byte of the file.
            ASSERT_EQ(two.text, whole.text) << f.file << " cut at " << cut;
            ASSERT_EQ(two.usage, whole.usage) << f.file << " cut at " << cut;
        }
        // As many cuts of length 1 as the body has bytes, so each feed gets a single byte.
        const Decoded bytes = decode(f.protocol, body, std::vector<std::size_t>(body.size(), 1));
        EXPECT_EQ(bytes.text, whole.text) << f.file;
        EXPECT_EQ(bytes.usage, whole.usage) << f.file;
    }
}

TEST(AiStreamDecoding, EventFraming) {
    const std::string lf = test::fixture_text("openai.sse");
    std::string crlf;
    // Turns each line feed into CR LF, so the blank line that ends an event becomes "\r\n\r\n".
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(decode(ProviderProtocol::openai, crlf).text, "Héllo, 世界 🙂!");

    struct Case {
        const char* name;
        std::string body;
        std::string text;
    };
    // In the first case the line feed that joins the two data lines falls between JSON tokens,
    // where it is plain white space, so the joined text still parses. In the third, a leading
    // space is enough for " data:" to be no data field.
    const Case cases[] = {
        {"two data lines are joined by a line feed",
         "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"a\"}}]}\n\n", "a"},
        {"other fields and comments are ignored",
         ": keep-alive\nid: 7\nevent: x\nretry: 10\ndata:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n", "b"},
        {"\"data:\" only in lower case at the start of a line",
         "DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n\n", ""},
        {"an event without its blank line is dropped", openai_chunk({{"content", "c"}}) + "data: {\"choices\":[]}", "c"},
        {"mixed line ends are cut at the earlier separator",
         "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}}]}\r\n\r\n" + openai_chunk({{"content", "2"}}), "12"},
        {"units that are not JSON are skipped", "data: [DONE]\n\ndata: {oops\n\n" + openai_chunk({{"content", "d"}}), "d"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(ProviderProtocol::openai, c.body);
        // Units that cannot be read are skipped without an error, "[DONE]" among them, since it is
        // not JSON either.
        EXPECT_FALSE(d.error) << c.name;
        EXPECT_EQ(d.text, c.text) << c.name;
    }
}

TEST(AiStreamDecoding, LineFramingDropsAnUnfinishedLastLine) {
    // The first line ends in CR LF, then come an empty line and one of spaces, which must not
    // count as units. The last line has no line feed, so its "c" is dropped together with its
    // eval_count of 3, and the usage stays at zero.
    const std::string body = "{\"message\":{\"content\":\"a\"}}\r\n\n   \n{\"message\":{\"content\":\"b\"},\"done\":false}\n"
                             "{\"message\":{\"content\":\"c\"},\"done\":true,\"eval_count\":3}";
    const Decoded d = decode(ProviderProtocol::ollama, body);
    EXPECT_EQ(d.text, "ab");
    EXPECT_EQ(d.usage, ai::Usage{});
}

TEST(AiStreamDecoding, Utf8IsCarriedAcrossPiecesAndBadBytesDoNotStallTheStream) {
    // carry keeps the bytes of an unfinished character from one call to the next, so the same
    // string must be passed along for the whole stream.
    std::string out, carry;
    const std::string text = "é世🙂";
    // Nine calls of one byte each, for characters of two, three and four bytes.
    for (char c : text) ai::append_utf8(out, std::string_view(&c, 1), carry);
    EXPECT_EQ(out, text);
    EXPECT_TRUE(carry.empty());
    out.clear();
    // 0xFF starts no character and becomes U+FFFD at once, while 0xC3 may still be completed and
    // waits in carry. The literal is split because a "b" right after \xFF would be read as another
    // hex digit.
    ai::append_utf8(out, "a\xFF" "b\xC3", carry);
    EXPECT_EQ(out, "a\xEF\xBF\xBD" "b");
    // "(" cannot continue 0xC3, so the waiting byte becomes U+FFFD, and "(" itself must still come
    // out rather than be swallowed with it.
    ai::append_utf8(out, "(", carry);  // the cut character never completes
    EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD(");
    out.clear();
    // These three bytes would spell U+D800, which UTF-8 does not allow.
    ai::append_utf8(out, "\xED\xA0\x80", carry);  // a surrogate is no character
    EXPECT_EQ(out.find("\xED"), std::string::npos);
}

TEST(AiStreamDecoding, AnUndecidedUnitIsBoundedTo1MiB) {
    ai::StreamReader reader(ProviderProtocol::openai, [](std::string_view) {});
    const std::string piece(64 * 1024, 'x');
    std::optional<ai::AiCallError> error;
    std::string start = "data: ";
    reader.feed(start);
    // Sixteen pieces of 64 KiB are exactly 1 MiB, and with the six bytes of "data: " the unit is
    // already over it; the seventeenth leaves a margin. The loop stops at the first error.
    for (int i = 0; i < 17 && !error; ++i) error = reader.feed(piece);
    ASSERT_TRUE(error);
    // The overflow is an error of its own kind, not a network failure or a refusal.
    EXPECT_TRUE(std::holds_alternative<ai::AiCallError::Other>(error->value));
    // A unit just under the limit is fine.
    const Decoded big = decode(ProviderProtocol::ollama,
                               json{{"message", {{"content", std::string(1000 * 1000, 'y')}}}}.dump() + "\n", {4096});
    EXPECT_FALSE(big.error);
    EXPECT_EQ(big.text.size(), 1000u * 1000u);
}

TEST(AiStreamDecoding, UsageReadingPerService) {
    // OpenAI-style: a null usage changes nothing; Groq's own usage wins over "usage".
    Decoded d = decode(ProviderProtocol::openai,
                       openai_chunk({{"content", "a"}}, nullptr, {{"prompt_tokens", 5}, {"completion_tokens", 6}}) +
                           openai_chunk({{"content", "b"}}));
    // The second chunk carries a null usage, so the 5 and 6 of the first must remain.
    EXPECT_EQ(d.usage, (ai::Usage{5, 6, 0, 0}));
    d = decode(ProviderProtocol::openai,
               "data: " + json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 6}}},
                               {"x_groq", {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 8}}}}}}
                              .dump() +
                   "\n\n");
    EXPECT_EQ(d.usage, (ai::Usage{7, 8, 0, 0}));

    // Anthropic: the start sets all four; a later delta raises output and replaces a non-zero input.
    const auto start = anthropic_event({{"type", "message_start"},
                                        {"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1},
                                                                {"cache_read_input_tokens", 4}}}}}});
    // Builds a message_delta with the given counts, as the stream may report usage more than once.
    const auto delta = [](int in, int out) {
        return anthropic_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
                                {"usage", {{"input_tokens", in}, {"output_tokens", out}}}});
    };
    // The input of 0 is ignored and the 10 from the start stays; the output rises from 1 to 42;
    // the cache read of 4 is not mentioned again and stays.
    EXPECT_EQ(decode(ProviderProtocol::anthropic, start + delta(0, 42)).usage, (ai::Usage{10, 42, 4, 0}));
    // The second delta replaces the input 10 by 12, but its output of 5 is below 42 and does not
    // lower it.
    EXPECT_EQ(decode(ProviderProtocol::anthropic, start + delta(0, 42) + delta(12, 5)).usage, (ai::Usage{12, 42, 4, 0}));
}

TEST(AiStreamDecoding, RefusalsThinkBlocksAndErrorObjects) {
    const auto refusal = anthropic_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "refusal"}}}});
    struct Case {
        const char* name;
        ProviderProtocol protocol;
        std::string body;
        std::string text;
        // ok means no error, refused the Refused error, and http an error object that arrived
        // inside the stream.
        enum { ok, refused, http } outcome;
        // Stays 0 when the error object has no numeric code: "code":"c" gives 0, while 503 is
        // taken over as it is.
        std::uint16_t status = 0;
    };
    // A refusal or safety stop is an error only if no text came before it: "Sure" followed by a
    // refusal is kept as an answer. A reply that sits wholly inside a think block also has no
    // text, yet it is no refusal. The split tag arrives as "<thi", "nk>secret</th" and
    // "ink>Answer", from which "Answer" alone may be shown.
    const Case cases[] = {
        {"refusal after text", ProviderProtocol::anthropic, anthropic_text("Sure") + refusal, "Sure", Case::ok},
        {"refusal alone", ProviderProtocol::anthropic, refusal, "", Case::refused},
        {"content filter", ProviderProtocol::openai, openai_chunk(json::object(), "content_filter"), "", Case::refused},
        {"Gemini safety after text", ProviderProtocol::gemini,
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\r\n\r\n"
         "data: {\"candidates\":[{\"finishReason\":\"SAFETY\"}]}\r\n\r\n",
         "Hi", Case::ok},
        {"Gemini blocked prompt", ProviderProtocol::gemini,
         "data: {\"promptFeedback\":{\"blockReason\":\"OTHER\"}}\r\n\r\n", "", Case::refused},
        {"Gemini thought parts are hidden", ProviderProtocol::gemini,
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hmm\",\"thought\":true},{\"text\":\"A\"}]}}]}\n\n", "A",
         Case::ok},
        {"think tag split across pieces", ProviderProtocol::openai,
         openai_chunk({{"content", "<thi"}}) + openai_chunk({{"content", "nk>secret</th"}}) +
             openai_chunk({{"content", "ink>Answer"}}),
         "Answer", Case::ok},
        {"a reply all inside a think block", ProviderProtocol::ollama,
         "{\"message\":{\"content\":\"<think>only</think>\"}}\n{\"done\":true,\"eval_count\":2}\n", "", Case::ok},
        {"Anthropic error event", ProviderProtocol::anthropic,
         anthropic_text("x") + "event: error\ndata: " + k_overloaded + "\n\n" + anthropic_text("never"), "x", Case::http},
        {"OpenAI error object", ProviderProtocol::openai, "data: {\"error\":{\"message\":\"bad\",\"code\":\"c\"}}\n\n", "",
         Case::http},
        {"Gemini error with its code", ProviderProtocol::gemini,
         "data: {\"error\":{\"code\":503,\"message\":\"The model is overloaded.\",\"status\":\"UNAVAILABLE\"}}\n\n", "",
         Case::http, 503},
        {"Ollama error text", ProviderProtocol::ollama, "{\"error\":\"model not found\"}\n", "", Case::http},
        {"Ollama error of another type", ProviderProtocol::ollama, "{\"error\":5}\n{\"message\":{\"content\":\"z\"}}\n", "z",
         Case::ok},
    };
    for (const auto& c : cases) {
        // 0 feeds the whole body at once, 1 feeds it byte by byte; both must end the same way.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            const Decoded d = piece ? decode(c.protocol, c.body, std::vector<std::size_t>(c.body.size(), 1))
                                    : decode(c.protocol, c.body);
            EXPECT_EQ(d.text, c.text) << c.name;
            switch (c.outcome) {
                case Case::ok: EXPECT_FALSE(d.error) << c.name; break;
                case Case::refused:
                    ASSERT_TRUE(d.error) << c.name;
                    EXPECT_TRUE(std::holds_alternative<ai::AiCallError::Refused>(d.error->value)) << c.name;
                    break;
                case Case::http:
                    // http() gives a pointer that is null for other kinds of error, so it is
                    // tested here before the status is read through it.
                    ASSERT_TRUE(d.error && d.error->http()) << c.name;
                    EXPECT_EQ(d.error->http()->status, c.status) << c.name;
                    break;
            }
        }
    }
    const Decoded overloaded = decode(ProviderProtocol::anthropic, std::string("data: ") + k_overloaded + "\n\n");
    ASSERT_TRUE(overloaded.error);
    // The table above expects status 0 for this same object, so a busy service has to be
    // recognised by what the error says and not by its status.
    EXPECT_TRUE(ai::is_busy_error(*overloaded.error));
}

// Units that carry text in unusual shapes: keys given twice (the last counts), text beside
// usage, parts that are not text, containers where arrays are expected. Each must read as the
// full JSON reading of the unit reads it, whichever way the decoder takes.
TEST(AiStreamDecoding, TextUnitsInEveryShapeReadAsTheirJsonValue) {
    const auto sse = [](const std::string& data) { return "data: " + data + "\n\n"; };
    struct Case {
        const char* name;
        ProviderProtocol protocol;
        std::string body;
        std::string text;
        // Left out, it expects zero counts, as in the case where usage is the number 7 and must be
        // ignored.
        ai::Usage usage = {};
    };
    // Step 0 of a path matches the first array element as well as an object key "0". In the Gemini
    // case with parts of every kind, "x" and the text 5 are no text parts and "h" is a thought;
    // "c" counts because only a true boolean hides a part; of "d" and "e" the later wins, and so
    // does the later thought flag of "f". That leaves "abcef". In the last case the final '<'
    // might still open a tag, and must come out once the 3 shows that it does not.
    const Case cases[] = {
        {"OpenAI content given twice", ProviderProtocol::openai,
         sse(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"), "b"},
        {"OpenAI choices given twice", ProviderProtocol::openai,
         sse(R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"c"}}]})"), "c"},
        {"OpenAI text beside usage", ProviderProtocol::openai,
         sse(R"({"choices":[{"delta":{"content":"u"}}],"usage":{"prompt_tokens":5,"completion_tokens":6}})"), "u",
         {5, 6, 0, 0}},
        {"OpenAI usage that is no object", ProviderProtocol::openai,
         sse(R"({"choices":[{"delta":{"content":"n"}}],"usage":7})"), "n"},
        {"OpenAI filtered text is still shown", ProviderProtocol::openai,
         sse(R"({"choices":[{"delta":{"content":"f"},"finish_reason":"content_filter"}]})"), "f"},
        {"OpenAI choices as an object keyed 0", ProviderProtocol::openai,
         sse(R"({"choices":{"0":{"delta":{"content":"z"}}}})"), "z"},
        {"OpenAI content that is no text", ProviderProtocol::openai,
         sse(R"({"choices":[{"delta":{"content":["x"]}}]})") + sse(R"({"choices":[{"delta":{"content":null}}]})"), ""},
        {"Gemini candidates given twice", ProviderProtocol::gemini,
         sse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"candidates":[{"content":{"parts":[{"text":"b"}]}}]})"),
         "b"},
        {"Gemini parts of every kind", ProviderProtocol::gemini,
         sse(R"({"candidates":[{"content":{"parts":[{"text":"a"},"x",{"thought":true,"text":"h"},{"thought":false,"text":"b"},)"
             R"({"text":5},{"thought":1,"text":"c"},{"text":"d","text":"e"},{"thought":true,"thought":false,"text":"f"}]}}]})"),
         "abcef"},
        {"Gemini text beside usage", ProviderProtocol::gemini,
         sse(R"({"candidates":[{"content":{"parts":[{"text":"t"}]}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":3}})"),
         "t", {9, 3, 0, 0}},
        {"Gemini candidates as an object keyed 0", ProviderProtocol::gemini,
         sse(R"({"candidates":{"0":{"content":{"parts":[{"text":"o"}]}}}})"), "o"},
        {"Gemini content as an array", ProviderProtocol::gemini,
         sse(R"({"candidates":[{"content":[{"parts":[{"text":"no"}]}]}]})"), ""},
        {"Anthropic type given twice, the text type last", ProviderProtocol::anthropic,
         sse(R"({"type":"message_start","type":"content_block_delta","delta":{"type":"text_delta","text":"y"}})"), "y"},
        {"Anthropic type given twice, the text type first", ProviderProtocol::anthropic,
         sse(R"({"type":"content_block_delta","type":"ping","delta":{"type":"text_delta","text":"n"}})"), ""},
        {"Anthropic delta of another type", ProviderProtocol::anthropic,
         sse(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"n","partial_json":"{"}})"), ""},
        {"Ollama text in the last line with its counts", ProviderProtocol::ollama,
         R"({"message":{"content":"end"},"done":true,"prompt_eval_count":4,"eval_count":2})" "\n", "end", {4, 2, 0, 0}},
        {"Ollama message given twice", ProviderProtocol::ollama,
         R"({"message":{"content":"a"},"message":{"content":"b"},"done":false})" "\n", "b"},
        {"Ollama text beside an error", ProviderProtocol::ollama, R"({"error":7,"message":{"content":"e"}})" "\n", "e"},
        {"a '<' that starts no tag", ProviderProtocol::ollama,
         R"({"message":{"content":"1 < 2 <"}})" "\n" R"({"message":{"content":"3"}})" "\n", "1 < 2 <3"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            const Decoded d = piece ? decode(c.protocol, c.body, std::vector<std::size_t>(c.body.size(), 1))
                                    : decode(c.protocol, c.body);
            EXPECT_FALSE(d.error) << c.name;
            EXPECT_EQ(d.text, c.text) << c.name;
            EXPECT_EQ(d.usage, c.usage) << c.name;
        }
    }
}

// Long pieces are checked in one go; a fault anywhere in them, or a character cut at their
// end, must come out as it does byte by byte.
TEST(AiStreamDecoding, Utf8OfLongPiecesReadsAsByteByByte) {
    // Seventy valid bytes put the fault behind a long run in most of the cases.
    const std::string ascii(70, 'a');
    const std::string cases[] = {
        ascii + "\xC3\xA9",         // whole two-byte character at the end
        ascii + "\xC3",              // cut two-byte character
        ascii + "\xE4\xB8",         // cut three-byte character
        ascii + "\xF0\x9F\x99",     // cut four-byte character
        ascii + "\xF0\x9F\x99\x82", // whole four-byte character
        ascii + "\xE0\x80",         // a start that no character has
        ascii + "\xED\xA0",         // a surrogate's start
        ascii + "\x80\x80\x80\x80",  // continuation bytes alone
        ascii + "\xFF" + ascii,      // a byte that starts nothing in the middle
        "\xC3" + ascii + "\xC3\xA9",  // a cut character at the start
        ascii + "\xF5\x80\x80",     // a start past U+10FFFF
    };
    for (const std::string& bytes : cases) {
        // The two ways of reading keep separate carries, so neither can complete the other's
        // character.
        std::string whole, whole_carry, single, single_carry;
        ai::append_utf8(whole, bytes, whole_carry);
        for (char b : bytes) ai::append_utf8(single, std::string_view(&b, 1), single_carry);
        EXPECT_EQ(whole, single) << testing::PrintToString(bytes);
        // Equal text is not enough: with different carries the two would part at the next piece.
        EXPECT_EQ(whole_carry, single_carry) << testing::PrintToString(bytes);
        // The carried start completes with the next piece.
        ai::append_utf8(whole, "\xA9\x82 " + ascii, whole_carry);
        // After a carried C3 the byte A9 completes "é" and 82 is left over as a fault. After E4 B8
        // or F0 9F 99 the A9 completes a three- or four-byte character and 82 is left over again.
        // Without a carry both bytes are faults.
        ai::append_utf8(single, "\xA9\x82 " + ascii, single_carry);
        EXPECT_EQ(whole, single) << testing::PrintToString(bytes);
    }
}

// Each ill-formed sequence is one U+FFFD, as the WHATWG decoder reads it, however the bytes
// are cut: whole, in two pieces at every place, in three, byte by byte, and after a long
// valid run (read in one check) as well as alone.
TEST(AiStreamDecoding, Utf8ReplacementsDoNotDependOnTheCut) {
    const std::string r = "\xEF\xBF\xBD";
    // A sequence that could still have become a character is replaced as a whole: E2 82 before "A"
    // gives one U+FFFD. A byte that cannot follow ends the sequence before it, so in E0 80 80 the
    // E0 stands alone and each 80 is a fault of its own, three in total. The byte that broke a
    // sequence is read afresh, so C3 C3 A9 gives one replacement and then "é".
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"\xE2\x82\xAC.", "\xE2\x82\xAC."},                       // a whole character
        {"\xE2\x82" "A", r + "A"},                                  // a three-byte start cut short
        {"\xF0\x9F\x99" "A", r + "A"},                             // a four-byte start cut short
        {"\xF0\x90\x80\xF0\x9F\x99\x82", r + "\xF0\x9F\x99\x82"},  // a cut start before a whole character
        {"\xE4\xB8\xE4\xB8\x96", r + "\xE4\xB8\x96"},
        {"\xF1\x80\x80\xC3\xA9", r + "\xC3\xA9"},
        {"\xC3\xC3\xA9", r + "\xC3\xA9"},
        {"a\x80\x80" "b", "a" + r + r + "b"},                         // continuation bytes alone
        {"\xC0\xAF", r + r},                                        // an overlong form
        {"\xE0\x80\x80", r + r + r},                               // no character starts E0 80
        {"\xED\xA0\x80", r + r + r},                               // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},                      // past U+10FFFF
        {"\xF5\x80" "x", r + r + "x"},
        {"\xFF\xFE" "x", r + r + "x"},
        {"\xF0\x9F" "\xF0\x9F\x99" "z", r + r + "z"},
    };
    // The cuts here are rising offsets into the bytes, not lengths as in decode above.
    auto decode_in = [](std::string_view bytes, const std::vector<std::size_t>& cuts) {
        std::string out, carry;
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            ai::append_utf8(out, bytes.substr(at, cut - at), carry);
            at = cut;
        }
        ai::append_utf8(out, bytes.substr(at), carry);
        // None of the cases ends in a sequence that could still be completed, so a byte left in
        // carry would be one missing from the output.
        EXPECT_EQ(carry, "");
        return out;
    };
    const std::string run(64, 'a');
    for (const auto& c : cases) {
        // The run of 64 goes both before and after the bytes, so reading must also get back to
        // plain text after a fault.
        for (const std::string& prefix : {std::string(), run}) {
            const std::string bytes = prefix + c.bytes + prefix;
            const std::string text = prefix + c.text + prefix;
            const auto name = testing::PrintToString(bytes);
            ASSERT_EQ(decode_in(bytes, {}), text) << name;
            std::vector<std::size_t> every;
            for (std::size_t i = 1; i < bytes.size(); ++i) {
                every.push_back(i);
                ASSERT_EQ(decode_in(bytes, {i}), text) << name << " cut at " << i;
                // The middle piece is one to five bytes long. That covers more than the longest
                // character of four bytes and keeps the number of pairs small.
                for (std::size_t j = i + 1; j < bytes.size() && j < i + 6; ++j)
                    ASSERT_EQ(decode_in(bytes, {i, j}), text) << name << " cut at " << i << " and " << j;
            }
            EXPECT_EQ(decode_in(bytes, every), text) << name << " byte by byte";
        }
    }
}

// ---- over the network ----

namespace {

// What a call test needs, in one place. The core is declared first and so destroyed last, after
// the service and the event collector.
struct StreamRun {
    test::TestCore t;
    test::LocaleScope en{"en"};
    test::FakeService service;
    test::StreamEvents events;

    std::shared_ptr<ai::AiRun> run(std::string_view provider, std::string_view model) {
        auto target = ai::make_ai_target(*ai::provider_by_id(provider), std::nullopt, "sk-test", model);
        // Replaces the provider's own address after the target is made, so that requests go to the
        // fake service.
        target.baseUrl = service.base();
        // Builds the run directly rather than through start_run, so the call runs on the test's
        // own thread and no final event follows: the tests see just deltas and resets.
        return std::make_shared<ai::AiRun>(*t.core, ai::next_run_id(), ai::AiRequest{}, target);
    }
    int usage_rows() {
        return t.core->with_db([](core::Database& db) {
            // COUNT(*) gives one row even for an empty table, so the value can be read after a
            // single step.
            auto st = db.prepare("SELECT COUNT(*) FROM ai_usage");
            st.step();
            return static_cast<int>(st.int64(0));
        });
    }
};

// The small request that the call tests send. Without a schema it asks for plain text.
ai::ProviderRequest ask(std::optional<json> schema = std::nullopt) {
    ai::ProviderRequest r;
    r.content.push_back(json{{"type", "text"}, {"text", "Hi"}});
    r.system = "s";
    r.effort = "low";
    r.max_tokens = 100;
    r.schema = std::move(schema);
    return r;
}

// A clock whose every reading is a second after the last: each chunk goes out at once.
ai::MonotonicClock ticking() {
    // The counter is shared, so copies of the clock go on counting in one sequence and none of
    // them starts again from zero.
    auto n = std::make_shared<std::atomic<int>>(0);
    return [n] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(n->fetch_add(1)); };
}

// A clock that never reaches the next 33 ms: only the final delta goes out.
ai::MonotonicClock frozen() {
    const auto t = std::chrono::steady_clock::now();
    return [t] { return t; };
}

// The divisor is global, so the destructor sets it back to 1 even when an assertion leaves the
// test early. At 100 a back-off of 1.2 s takes 12 ms; the cancel test below counts on the full
// length.
struct FastBackoff {
    FastBackoff() { ai::set_backoff_divisor_for_tests(100); }
    ~FastBackoff() { ai::set_backoff_divisor_for_tests(1); }
};

}  // namespace

TEST(AiStreamCalls, TextArrivesAsDeltasAndTheLastPendingTextOnlyOnSuccess) {
    StreamRun s;
    // Chunks of seven bytes with a pause between them make the events and characters arrive in
    // pieces over a real connection.
    s.service.answer({.body = test::fixture_text("openai.sse"), .chunk = 7, .pause = 1ms});
    auto run = s.run("openai", "gpt-6-luna");
    ASSERT_TRUE(ai::stream_with_fallback(*run, ask(), frozen()));
    // The frozen clock holds everything back until the flush at the end, so a single delta is the
    // sign of a successful finish.
    EXPECT_EQ(s.events.kinds(run->id), std::vector<std::string>{"delta:Héllo, 世界 🙂!"});
    EXPECT_EQ(run->usage_total(), (ai::Usage{70, 20, 30, 0}));
    EXPECT_EQ(s.usage_rows(), 1);
    EXPECT_NE(s.service.requests().at(0).body.find("\"stream\":true"), std::string::npos);

    // An error object after some text: no last delta, nothing booked.
    s.service.answer({.body = openai_chunk({{"content", "part"}}) + "data: {\"error\":{\"message\":\"boom\"}}\n\n"});
    s.service.answer({.body = ""});
    auto failed = s.run("openai", "gpt-6-luna");
    EXPECT_FALSE(ai::stream_with_fallback(*failed, ask(), frozen()));
    // "part" was still pending when the error came and is dropped with it. As nothing had been
    // shown, there is nothing to withdraw either.
    EXPECT_TRUE(s.events.kinds(failed->id).empty());
    EXPECT_EQ(failed->usage_total(), ai::Usage{});
}

TEST(AiStreamCalls, ABusyModelIsRetriedTwiceWithResetsThenTheFallbacksOnce) {
    StreamRun s;
    FastBackoff fast;
    const std::string busy = R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})";
    // Three of these go to the run's own model, the first try and two retries, and the fourth to
    // the first fallback. The second fallback then gets the good answer.
    for (int i = 0; i < 4; ++i) s.service.answer({.status = 429, .body = busy});
    s.service.answer({.body = test::fixture_text("gemini.sse")});
    auto run = s.run("gemini", "gemini-3.5-flash-lite");
    std::expected<void, std::string> r;
    // The result is declared outside because log_during returns the log text and not what the call
    // gave.
    const std::string log = test::log_during([&] { r = ai::stream_with_fallback(*run, ask(), frozen()); });
    ASSERT_TRUE(r) << r.error();
    const auto seen = s.service.requests();
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_NE(seen[i].path.find("gemini-3.5-flash-lite:streamGenerateContent"), std::string::npos);
    const auto fallbacks = ai::busy_fallback_targets(run->target);
    // The test needs a model with at least two fallbacks in the catalogue, as it indexes both
    // below.
    ASSERT_GE(fallbacks.size(), 2u);
    EXPECT_NE(seen[3].path.find(fallbacks[0].model + ":"), std::string::npos);
    EXPECT_NE(seen[4].path.find(fallbacks[1].model + ":"), std::string::npos);
    // Five attempts need four resets, one between each attempt and the next, so that text of an
    // abandoned try cannot mix with the new one.
    EXPECT_EQ(s.events.kinds(run->id),
              (std::vector<std::string>{"reset", "reset", "reset", "reset", "delta:Héllo, 世界 🙂!"}));
    EXPECT_NE(log.find("ai gemini gemini-3.5-flash-lite: busy, retry 2"), std::string::npos);
    EXPECT_NE(log.find("ai gemini: gemini-3.5-flash-lite unavailable, trying " + fallbacks[1].model), std::string::npos);
    // Booked under the run's own model.
    EXPECT_EQ(s.t.core->with_db([](core::Database& db) {
        auto st = db.prepare("SELECT model FROM ai_usage");
        st.step();
        return st.text(0);
    }),
              "gemini/gemini-3.5-flash-lite");
}

TEST(AiStreamCalls, ARejectedSchemaIsSentOnceMoreInPromptMode) {
    StreamRun s;
    const json schema{{"type", "object"}};
    for (bool with_schema : {true, false}) {
        // The service keeps its requests across both rounds, so the second round has to count from
        // here.
        const auto before = s.service.count();
        s.service.answer({.status = 400, .body = R"({"error":{"message":"response_format is not supported"}})"});
        s.service.answer({.status = 400, .body = R"({"error":{"message":"response_format is not supported"}})"});
        auto run = s.run("openai", "gpt-6-luna");
        EXPECT_FALSE(ai::stream_with_fallback(*run, ask(with_schema ? std::optional<json>(schema) : std::nullopt)));
        const auto seen = s.service.requests();
        // With a schema the 400 leads to one more request without response_format. Without one
        // there is nothing to take out, so the same answer is final at once.
        ASSERT_EQ(seen.size() - before, with_schema ? 2u : 1u);
        if (with_schema) {
            EXPECT_NE(seen[before].body.find("response_format"), std::string::npos);
            EXPECT_EQ(seen[before + 1].body.find("response_format"), std::string::npos);
            // The reset comes before the resend, and the second 400 adds no further event.
            EXPECT_EQ(s.events.kinds(run->id), std::vector<std::string>{"reset"});
        }
    }
}

TEST(AiStreamCalls, CancelEndsABackoffAndASilentStreamAtOnce) {
    StreamRun s;
    s.service.answer({.status = 529, .body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
    auto run = s.run("anthropic", "claude-sonnet-5-5");
    // Cancels from the service's side when the request arrives, so a first attempt is certain and
    // a second one would be a failure.
    s.service.on_request = [&](const test::SeenRequest&) { run->cancel->cancel(); };
    auto r = ai::stream_with_fallback(*run, ask());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cancelled.");
    EXPECT_EQ(s.service.count(), 1u);  // the real 1.2 s back-off was cut short, nothing resent

    s.service.on_request = nullptr;
    s.service.answer({.body = anthropic_text("Hel"), .silent_after = true});
    auto silent = s.run("anthropic", "claude-sonnet-5-5");
    // stream_with_fallback blocks this thread, so the cancel must come from another. It waits for
    // the delta, which makes sure the stream is open and has shown text.
    std::thread canceller([&] {
        s.events.wait_kind(silent->id, "delta");
        silent->cancel->cancel();
    });
    // The ticking clock sends "Hel" at once. With a frozen one the delta would stay pending and
    // the canceller would wait for it in vain.
    r = ai::stream_with_fallback(*silent, ask(), ticking());
    // Joined before the assertion: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cancelled.");
    // No reset follows a cancel, so the text already shown stays.
    EXPECT_EQ(s.events.kinds(silent->id), std::vector<std::string>{"delta:Hel"});
}

TEST(AiStreamCalls, ABrokenLinkFailsWithoutWithdrawingTheTextShown) {
    StreamRun s;
    // The link breaks in the middle of the second unit, which must add nothing to the text.
    s.service.answer({.body = openai_chunk({{"content", "Half"}}) + "data: {\"choi", .break_after = true});
    auto run = s.run("openai", "gpt-6-luna");
    auto r = ai::stream_with_fallback(*run, ask(), ticking());
    ASSERT_FALSE(r);
    // No reset here, unlike with a busy model: no new attempt follows that would replace "Half".
    EXPECT_EQ(s.events.kinds(run->id), std::vector<std::string>{"delta:Half"});
    EXPECT_EQ(s.service.count(), 1u);  // a network failure is not retried
}

TEST(AiStreamCalls, AStreamThatFallsSilentEndsAsATimeout) {
    StreamRun s;
    s.service.answer({.body = openai_chunk({{"content", "Hel"}}), .silent_after = true});
    auto run = s.run("openai", "gpt-6-luna");
    ai::set_stream_idle_limit_for_tests(300ms);
    std::string text;
    // Never cancelled, so only the idle limit can end the read.
    net::CancelToken never;
    // Calls the reader below the retry logic, so the error arrives as a typed value that can be
    // told apart and not as a message.
    auto r = ai::read_stream_response(run->target, ask(), [&](std::string_view t) { text += t; }, [] {}, &never, 2);
    // The limit is global and is put back before the first assertion, which could otherwise leave
    // it at 300 ms for later tests.
    ai::set_stream_idle_limit_for_tests(std::nullopt);
    ASSERT_FALSE(r);
    const auto* network = std::get_if<ai::AiCallError::Network>(&r.error().value);
    ASSERT_TRUE(network);
    EXPECT_TRUE(network->timeout);
    EXPECT_EQ(text, "Hel");
    EXPECT_EQ(s.service.count(), 1u);
}

TEST(AiStreamCalls, ALibraryCommandAnswersWhileEightStreamsAreOpen) {
    StreamRun s;
    // This one answer has to serve all eight requests below. It stays open after its text, so none
    // of the streams ends by itself.
    s.service.answer({.body = openai_chunk({{"content", "."}}), .silent_after = true});
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        auto target = ai::make_ai_target(*ai::provider_by_id("openai"), std::nullopt, "sk-test", "gpt-6-luna");
        target.baseUrl = s.service.base();
        // start_run is used here and not s.run, because the runs must be registered for
        // close_all_runs and must not block this thread.
        ids.push_back(ai::start_run(*s.t.core, ai::AiRequest{}, target,
                                    [](ai::AiRun& r) { return ai::stream_with_fallback(r, ask(), ticking()); }));
    }
    // Waits until each stream has sent text, so that all eight are really open when the command is
    // dispatched.
    for (const auto& id : ids) ASSERT_TRUE(s.events.wait_kind(id, "delta")) << id;

    std::promise<app::CommandResult> answered;
    app::dispatch(*s.t.core, "ai_status", json::object(), [&](app::CommandResult r) { answered.set_value(std::move(r)); });
    auto answer = answered.get_future();
    // The time limit turns a command stuck behind the streams into a failed test instead of a
    // hang.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get());

    // Shutdown closes every open run with its error event.
    EXPECT_TRUE(ai::close_all_runs(10s));
    for (const auto& id : ids) {
        // Deltas come first in the list, so the test asks for the error to be last and to appear
        // once.
        const auto kinds = s.events.kinds(id);
        EXPECT_EQ(kinds.back(), "error") << id;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1) << id;
        EXPECT_EQ(s.events.of(id).back()["text"], "Cancelled.");
    }
}

// The unit reader takes its fast path through one parser and falls back to the service-JSON
// reader where the two libraries disagree: both must give what parse_service_json gives.
TEST(AiStreamUnits, OddUnitsReadAsTheServiceJsonReaderReadsThem) {
    // 255 arrays inside one more object or array make 256 levels, and 257 arrays make 258. The
    // test does not name a limit; it asks that both readers treat the same depth alike.
    const std::string deep_ok = std::string(255, '[') + "1" + std::string(255, ']');
    const std::string too_deep = std::string(257, '[') + "1" + std::string(257, ']');
    // Beyond keys given twice, the units try numbers that fit no 64-bit integer or no double, a
    // byte order mark, broken escapes and bytes, and text after the value. The unit with a NUL
    // gives its length of 12, since the string would otherwise end at that byte.
    const std::string cases[] = {
        R"({"a":1,"a":2})",
        R"({"a":{"b":"x"},"a":{"b":"y"}})",
        R"({"a":-0})",
        R"({"a":123456789012345678901234567890})",
        R"({"a":18446744073709551615,"b":-9223372036854775808})",
        R"({"a":1e400})",
        "\xEF\xBB\xBF{\"a\":1}",
        std::string("{\"a\":1}\0junk", 12),
        R"({"a":"\ud800"})",
        "{\"a\":\"\xC3\"}",
        "{\"a\":\"tab\there\"}",
        R"({"a":1} x)",
        R"({"a":)",
        "{\"a\":" + deep_ok + "}",
        "{\"a\":" + too_deep + "}",
        "[" + deep_ok + "]",
    };
    for (const std::string& unit : cases) {
        ai::UnitMembers members({"/a", "/b"});
        const auto want = ai::parse_service_json(unit);
        const auto got = members.parse(unit);
        // Both must accept the unit or both refuse it; values are compared only after that.
        ASSERT_EQ(got.has_value(), want.has_value()) << unit.substr(0, 60);
        // A refused unit or one that is not an object has no members to compare.
        if (!want || !want->is_object()) continue;
        for (const char* key : {"a", "b"}) {
            // Only members that the full reader found are required of the other one.
            if (!want->contains(key)) continue;
            ASSERT_TRUE(got->contains(key)) << unit.substr(0, 60);
            EXPECT_EQ((*got)[key], (*want)[key]) << unit.substr(0, 60);
            // Compared as well because nlohmann's equality takes an integer and a float of the
            // same value as equal, so -0 read as 0 or as -0.0 would pass the line above.
            EXPECT_EQ((*got)[key].type(), (*want)[key].type()) << unit.substr(0, 60);
        }
    }
}
