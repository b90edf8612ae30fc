/*
 * Checks what surrounds an AI run: decoding its request, numbering, registering and cancelling it,
 * and the events it sends. Runs go through start_run with small lambdas as their work, so no
 * provider is called. The run tests create a TestCore, then a StreamEvents that collects events by
 * run id, and wait for the final event before reading what was sent. PendingText is driven by a
 * clock the test supplies, so its timing is exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/runs.h"
#include "app/args.h"
#include "net/executor.h"
#include "support/ai_stream_events.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/paths.h"

using namespace orvel;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The looked-up provider is dereferenced unchecked, so the id must be one that the catalogue
// holds.
ai::AiTarget target_of(std::string_view provider, std::string_view model) {
    return ai::make_ai_target(*ai::provider_by_id(provider), std::nullopt, "sk-test", model);
}

ai::AiRequest request() { return ai::AiRequest{.task = "explain", .bookId = "b1"}; }

// An id has two hyphens, so the counter is what follows the last one: "ai-1234-5" gives 5.
std::uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

}  // namespace

TEST(AiRequestDecoding, ReadsEveryFieldAndTheDefaults) {
    // Mixes the accepted shapes on purpose: null for an optional field, a ratio above 1, history
    // turns both as an object and as a pair, and a key the decoder does not know.
    auto full = ai::decode_ai_request(json::parse(R"({
        "task": "ask", "bookId": "b", "provider": "openai", "baseUrl": null, "model": "m",
        "upto": {"chapter": 3, "ratio": 1.5}, "question": "q?", "history": [{"q": "a", "a": "b"}, ["c", "d"]],
        "wholeBook": true, "selection": "s", "context": null, "pages": ["p1"], "pageIndex": 7,
        "imageBase64": "AA==", "imageMime": "image/png", "refresh": true, "unknown": 1})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->task, "ask");
    EXPECT_EQ(full->provider, "openai");
    EXPECT_FALSE(full->baseUrl);
    EXPECT_EQ(full->upto->chapter, 3u);
    EXPECT_EQ(full->upto->ratio, 1.5);
    ASSERT_EQ(full->history.size(), 2u);
    // The second turn came as the array ["c", "d"], which is read by position: the question first,
    // then the answer.
    EXPECT_EQ(full->history[1].q, "c");
    EXPECT_EQ(full->history[1].a, "d");
    EXPECT_TRUE(full->wholeBook);
    EXPECT_FALSE(full->context);
    EXPECT_EQ(full->pages->size(), 1u);
    EXPECT_EQ(full->pageIndex, 7u);
    EXPECT_TRUE(full->refresh);

    // A missing model and an empty one both decode to "". A null model is different: the next test
    // expects it to be refused.
    for (const char* text : {R"({"task": "t", "bookId": "b"})", R"({"task": "t", "bookId": "b", "model": ""})"}) {
        auto minimal = ai::decode_ai_request(json::parse(text));
        ASSERT_TRUE(minimal) << minimal.error();
        EXPECT_EQ(minimal->model, "");
        EXPECT_TRUE(minimal->history.empty());
        EXPECT_FALSE(minimal->wholeBook);
        EXPECT_FALSE(minimal->upto);
    }
}

TEST(AiRequestDecoding, RefusesWhatCannotBeRead) {
    // Each pair holds an input and a fragment of its error. Null is refused for model, history and
    // wholeBook, although baseUrl and context accept it in the test above, so optional fields and
    // fields with a default must stay apart in the decoder.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"bookId": "b"})", "missing field `task`"},
        {R"({"task": "t"})", "missing field `bookId`"},
        {R"({"task": "t", "bookId": "b", "model": null})", "invalid type: null, expected a string"},
        {R"({"task": "t", "bookId": "b", "history": null})", "invalid type: null, expected a sequence"},
        {R"({"task": "t", "bookId": "b", "upto": {"chapter": -1, "ratio": 0}})", "invalid value: integer `-1`"},
        {R"({"task": "t", "bookId": "b", "upto": {"chapter": 1}})", "missing field `ratio`"},
        {R"({"task": "t", "bookId": "b", "upto": 5})", "expected struct Upto"},
        {R"({"task": "t", "bookId": "b", "history": [{"q": "x"}]})", "missing field `a`"},
        {R"({"task": "t", "bookId": "b", "history": ["x"]})", "expected struct QaTurn"},
        {R"({"task": "t", "bookId": "b", "wholeBook": null})", "expected a boolean"},
        {R"("text")", "expected struct AiRequest"},
    };
    for (const auto& [text, reason] : cases) {
        auto r = ai::decode_ai_request(json::parse(text));
        ASSERT_FALSE(r) << text;
        // A substring search, so the rest of the message may change without breaking the test.
        EXPECT_NE(r.error().find(reason), std::string::npos) << text << " → " << r.error();
    }
    // A key given twice inside the request is refused by the argument reader.
    EXPECT_THROW(app::parse_command_args("ai_run", R"({"req": {"task": "a", "task": "b", "bookId": "x"}})"),
                 app::ArgError);
}

TEST(AiRuns, IdsCountUpWithTheClock) {
    const std::string a = ai::next_run_id(), b = ai::next_run_id();
    EXPECT_TRUE(std::regex_match(a, std::regex("ai-[0-9]+-[0-9]+")));
    // Holds as long as nothing else takes an id between the two calls.
    EXPECT_EQ(counter_of(b), counter_of(a) + 1);
    // The middle part starts after the three characters of "ai-" and ends before the last hyphen.
    // In "ai-1234-5" that hyphen is at index 7, so 7 - 3 = 4 characters are taken: "1234".
    const auto ms = std::stoull(a.substr(3, a.rfind('-') - 3));
    EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(util::now_ms()), 60'000.0);
}

TEST(AiRuns, CancelIsIdempotentAndIgnoresUnknownIds) {
    test::TestCore t;
    // Cancelling an id that was never registered is a success with a null result, so a caller need
    // not know whether the run has already ended.
    EXPECT_EQ(test::call_ok(*t.core, "ai_cancel", {{"id", "ai-0-999999"}}), nullptr);
    auto token = std::make_shared<net::CancelToken>();
    // Registering a bare token stands in for a run, so the command can be tested with no work
    // going on. The test then has to unregister it itself.
    ai::register_run("ai-test-cancel", token);
    EXPECT_EQ(test::call_ok(*t.core, "ai_cancel", {{"id", "ai-test-cancel"}}), nullptr);
    EXPECT_EQ(test::call_ok(*t.core, "ai_cancel", {{"id", "ai-test-cancel"}}), nullptr);
    EXPECT_TRUE(token->cancelled());
    EXPECT_TRUE(ai::run_is_registered("ai-test-cancel"));  // the run removes itself when it ends
    ai::unregister_run("ai-test-cancel");
    EXPECT_EQ(test::call_ok(*t.core, "ai_cancel", {{"id", "ai-test-cancel"}}), nullptr);
    // An id of the wrong type is an error that names the argument, unlike an unknown id.
    EXPECT_NE(test::call_err(*t.core, "ai_cancel", {{"id", 5}}).find("`id`"), std::string::npos);
}

TEST(AiRuns, EveryRunEndsWithExactlyOneFinalEventCarryingUsageAndCost) {
    test::TestCore t;
    test::LocaleScope en("en");
    test::StreamEvents events;
    struct Case {
        const char* provider;
        const char* model;
        ai::RunWork work;
        const char* kind;
        std::optional<std::string> text;
        // A negative value asks for some cost above zero; the others must match exactly.
        double cost;
    };
    // One million input and one million output tokens. The same amount costs something on a priced
    // model and 0 on ollama or on a model without a price. The lambdas hold it by reference, so it
    // must outlive the runs.
    const ai::Usage spent{1'000'000, 1'000'000, 0, 0};
    // The work's result picks the final kind: success gives "done" without text, an error gives
    // "error" with its message. An exception also ends as "error", but with "internal error" in
    // place of its own text "x".
    const Case cases[] = {
        {"anthropic", "claude-sonnet-5-5", [](ai::AiRun&) -> std::expected<void, std::string> { return {}; }, "done",
         std::nullopt, 0.0},
        {"anthropic", "claude-sonnet-5-5",
         [&](ai::AiRun& r) -> std::expected<void, std::string> {
             r.add_usage(spent);
             return {};
         },
         "done", std::nullopt, -1},
        {"ollama", "llama3.2",
         [&](ai::AiRun& r) -> std::expected<void, std::string> {
             r.add_usage(spent);
             return std::unexpected(std::string("no text"));
         },
         "error", "no text", 0.0},
        {"openai", "model-without-a-price",
         [&](ai::AiRun& r) -> std::expected<void, std::string> {
             r.add_usage(spent);
             return {};
         },
         "done", std::nullopt, 0.0},
        {"anthropic", "claude-sonnet-5-5", [](ai::AiRun&) -> std::expected<void, std::string> { throw std::logic_error("x"); },
         "error", "internal error", 0.0},
    };
    for (const auto& c : cases) {
        const std::string id = ai::start_run(*t.core, request(), target_of(c.provider, c.model), c.work);
        ASSERT_TRUE(events.wait_final(id)) << id;
        std::this_thread::sleep_for(20ms);  // room for a wrong second event
        const auto got = events.of(id);
        ASSERT_EQ(got.size(), 1u) << id;
        EXPECT_EQ(got[0]["kind"], c.kind);
        // costUsd comes last because cached, which would be written after it, is absent here.
        EXPECT_EQ(test::keys_of(got[0]).back(), "costUsd");
        if (c.text)
            EXPECT_EQ(got[0]["text"], *c.text);
        else
            EXPECT_FALSE(got[0].contains("text"));
        EXPECT_TRUE(got[0]["usage"].is_object());
        if (c.cost >= 0) EXPECT_EQ(got[0]["costUsd"].get<double>(), c.cost) << c.model;
        else EXPECT_GT(got[0]["costUsd"].get<double>(), 0.0);
        // By now the run has left the registry without an unregister_run call from the test.
        EXPECT_FALSE(ai::run_is_registered(id));
    }
}

TEST(AiRuns, ACancelledRunEndsWithTheCancelMessageAndShutdownClosesOpenRuns) {
    test::TestCore t;
    test::LocaleScope en("en");
    test::StreamEvents events;
    // wait_for returns true once the token is cancelled. A run that nobody cancels would wait out
    // the minute and then end as "done".
    const auto waits = [](ai::AiRun& r) -> std::expected<void, std::string> {
        if (r.cancel->wait_for(60s)) return std::unexpected(std::string("Cancelled."));
        return {};
    };
    const std::string one = ai::start_run(*t.core, request(), target_of("anthropic", "claude-sonnet-5-5"), waits);
    const std::string two = ai::start_run(*t.core, request(), target_of("anthropic", "claude-sonnet-5-5"), waits);
    test::call_ok(*t.core, "ai_cancel", {{"id", one}});
    ASSERT_TRUE(events.wait_final(one));
    EXPECT_EQ(events.kinds(one), std::vector<std::string>{"error"});
    EXPECT_EQ(events.of(one)[0]["text"], "Cancelled.");
    // Run two was never cancelled by the test, so close_all_runs has to cancel it and wait for its
    // end. That is why its events are read next without a wait_final.
    EXPECT_TRUE(ai::close_all_runs(10s));
    EXPECT_EQ(events.kinds(two), std::vector<std::string>{"error"});
    EXPECT_FALSE(ai::run_is_registered(two));
}

TEST(AiStreamEvents, WriteTheirFieldsInOrderAndLeaveAbsentOnesOut) {
    ai::AiStreamEvent e{.id = "ai-1-1", .kind = "error"};
    e.text = "t";
    e.done = 1;
    e.total = 2;
    e.data = json{{"a", 1}};
    e.usage = ai::Usage{1, 2, 3, 4};
    e.costUsd = 0.5;
    e.cached = true;
    // Compares the dumped text and not the parsed value, because the order of the keys is part of
    // what is checked.
    EXPECT_EQ(ai::ai_stream_event_json(e).dump(),
              R"({"id":"ai-1-1","kind":"error","text":"t","done":1,"total":2,"data":{"a":1},)"
              R"("usage":{"input":1,"output":2,"cacheRead":3,"cacheWrite":4},"costUsd":0.5,"cached":true})");
    EXPECT_EQ(ai::ai_stream_event_json(ai::make_result_event("ai-1-2")).dump(), R"({"id":"ai-1-2","kind":"result"})");
}

TEST(AiStreamEvents, DeltasAreCoalescedPer33MillisecondsAndResetEmptiesThePendingText) {
    test::StreamEvents events;
    // The clock and the helper below share this time point, so writing to it moves the time that
    // pending reads.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    ai::PendingText pending("ai-coalesce", [now] { return *now; });
    const auto at = [&](int ms, std::string_view chunk) {
        *now = std::chrono::steady_clock::time_point{} + 1h + std::chrono::milliseconds(ms);
        pending.emit_delta(chunk);
    };
    at(0, "a");
    at(20, "b");
    at(32, "c");
    at(33, "d");  // 33 ms after the start: everything so far goes out
    at(40, "e");
    at(60, "f");
    at(66, "g");
    // At 66 ms, 33 after the send at 33, "efg" went out, so no text is pending when the reset is
    // sent.
    pending.emit_reset();
    at(70, "h");
    at(10, "i");  // a clock that reads earlier counts as no time passed
    at(103, "j");
    // Only 1 ms after the send at 103, so "k" stays pending until flush.
    at(104, "k");
    pending.flush();
    pending.flush();  // nothing left: no empty delta
    EXPECT_EQ(events.kinds("ai-coalesce"),
              (std::vector<std::string>{"delta:abcd", "delta:efg", "reset", "delta:hij", "delta:k"}));
}

TEST(AiStreamEvents, AnAnswerWithin33MillisecondsSendsOnlyTheFinalDelta) {
    test::StreamEvents events;
    // With a clock that stands still the 33 ms never pass, so flush alone can send the text.
    const auto frozen = std::chrono::steady_clock::now();
    ai::PendingText pending("ai-quick", [frozen] { return frozen; });
    pending.emit_delta("Hel");
    pending.emit_delta("lo");
    EXPECT_TRUE(events.kinds("ai-quick").empty());
    pending.flush();
    EXPECT_EQ(events.kinds("ai-quick"), std::vector<std::string>{"delta:Hello"});
}

// Sixteen hex digits are the first 8 of the 32 bytes of a BLAKE3 hash. The fixed values also pin
// the lower-case spelling.
TEST(AiContentHash, IsTheFirst16HexDigitsOfBlake3) {
    EXPECT_EQ(ai::content_hash(""), "af1349b9f5f9a1a6");
    EXPECT_EQ(ai::content_hash("abc"), "6437b3ac38465133");
}
