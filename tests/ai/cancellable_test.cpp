/*
 * Checks how a structured answer is read, repaired by a second call and cancelled, with a fake
 * service in place of OpenAI. Each case builds a WholeCalls, queues the service's answers and
 * passes the run from run() to repair_json or call_cancellable. The results are then compared in
 * three places: the requests the service saw, the requests booked in the ai_usage table and the
 * usage summed on the run itself. repair_request is also tested by itself, without a service.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ai/cancellable.h"
#include "ai/providers/catalogue.h"
#include "ai/providers/requests.h"
#include "ai/runs.h"
#include "core/core.h"
#include "fake_service.h"
#include "net/executor.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A whole OpenAI chat completion, as the service documents it.
test::FakeAnswer completion(std::string_view text) {
    // The fixed usage of 10 and 5 tokens lets a test work out the totals from the number of calls:
    // two calls give 20 and 10.
    const json body{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"model", "gpt-6-luna"},
                    {"choices", json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", text}}},
                                              {"finish_reason", "stop"}}})},
                    {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    return {.body = body.dump(), .content_type = "application/json"};
}

struct WholeCalls {
    test::TestCore t;
    // The tests compare error messages with their English text, so the locale has to be fixed.
    test::LocaleScope en{"en"};
    test::FakeService service;

    std::shared_ptr<ai::AiRun> run() {
        auto target = ai::make_ai_target(*ai::provider_by_id("openai"), std::nullopt, "sk-test", "gpt-6-luna");
        target.baseUrl = service.base();
        return std::make_shared<ai::AiRun>(*t.core, ai::next_run_id(), ai::AiRequest{}, target);
    }
    std::int64_t booked_requests() {
        return t.core->with_db([](core::Database& db) {
            // SUM over no rows is NULL, which COALESCE turns into 0. The aggregate yields one row
            // even for an empty table, so a single step is enough.
            auto st = db.prepare("SELECT COALESCE(SUM(requests), 0) FROM ai_usage WHERE model = 'openai/gpt-6-luna'");
            st.step();
            return st.int64(0);
        });
    }
};

ai::ProviderRequest structured() {
    ai::ProviderRequest r;
    r.content.push_back(json{{"type", "text"}, {"text", "List them"}});
    r.system = "s";
    // Effort and token limit are chosen to be recognisable: the repair request must lower "medium"
    // to "low" but keep 321.
    r.effort = "medium";
    r.max_tokens = 321;
    r.schema = json{{"type", "array"}, {"items", {{"type", "string"}}}};
    return r;
}

}  // namespace

TEST(AiRepairJson, RepairsAnUnreadableAnswerOnceAndBooksEveryCall) {
    struct Case {
        const char* first;
        const char* second;  // null: no second call
        std::optional<json> value;
    };
    // The first reply holds an array inside prose, which is cut out without a second call. The
    // second needs a repair, whose code fence is removed. The third stays unreadable after the
    // repair and ends in an error, not in a third call. json{"c"} is the array ["c"], not a
    // string.
    const Case cases[] = {
        {"Here you go: [\"a\", \"b\"] — enjoy", nullptr, json{"a", "b"}},
        {"I cannot format that.", "```json\n[\"c\"]\n```", json{"c"}},
        {"Nothing here.", "Still nothing.", std::nullopt},
    };
    for (const auto& c : cases) {
        WholeCalls s;
        s.service.answer(completion(c.first));
        if (c.second) s.service.answer(completion(c.second));
        auto run = s.run();
        auto got = ai::repair_json(*run, structured());
        const std::size_t calls = c.second ? 2 : 1;
        // Must stop the test on a mismatch, since requests()[1] is read further down.
        ASSERT_EQ(s.service.count(), calls) << c.first;
        if (c.value) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "Couldn’t understand the AI’s response. Please try again.");
        }
        // Calls are booked even when they bring no usable value: the last case fails and still
        // counts 2.
        EXPECT_EQ(s.booked_requests(), static_cast<std::int64_t>(calls));
        EXPECT_EQ(run->usage_total(), (ai::Usage{10 * calls, 5 * calls, 0, 0}));
        if (c.second) {
            const std::string sent = s.service.requests()[1].body;
            // The text is dumped as JSON so that its quotes and newlines are escaped as in the raw
            // body, and the substr below drops the outer quotes. The schema's keys appear sorted,
            // "items" before "type", because nlohmann's json orders them.
            const std::string expected_text = json(std::string("Rewrite the following as valid JSON matching this JSON "
                                                               "Schema:\n{\"items\":{\"type\":\"string\"},\"type\":\"array\"}"
                                                               "\n\n<text>\n") +
                                                   c.first + "\n</text>")
                                                  .dump();
            EXPECT_NE(sent.find(expected_text.substr(1, expected_text.size() - 2)), std::string::npos) << sent;
            EXPECT_NE(sent.find("You convert text into valid JSON. Reply with the JSON value only, no code fences."),
                      std::string::npos);
        }
    }
}

TEST(AiRepairJson, TheRepairRequestCarriesAtMost12000CharactersOfTheReply) {
    std::string reply;
    // Each "é" takes two bytes in UTF-8, so the limit shows whether it counts characters: 12000 of
    // the 13000 are kept, which makes 24000 bytes.
    for (int i = 0; i < 13000; ++i) reply += "é";
    ai::ProviderRequest first = structured();
    first.system_extra = "extra";
    const ai::ProviderRequest r = ai::repair_request(first, reply);
    EXPECT_EQ(r.effort, "low");
    EXPECT_EQ(r.max_tokens, 321u);
    EXPECT_EQ(r.schema, first.schema);
    EXPECT_FALSE(r.system_extra);
    ASSERT_EQ(r.content.size(), 1u);
    const std::string text = r.content[0]["text"];
    // The 7 is the length of "<text>" plus its newline, so open points at the first character of
    // the reply.
    const auto open = text.find("<text>\n") + 7, close = text.rfind("\n</text>");
    EXPECT_EQ(text.substr(open, close - open).size(), 12000u * 2);

    first.schema.reset();
    EXPECT_NE(ai::repair_request(first, "x").content[0]["text"].get<std::string>().find("Schema:\n\n\n<text>"),
              std::string::npos);
}

TEST(AiCallCancellable, ACancelEndsAWaitingCallAndACancelBetweenCallsSkipsTheRepair) {
    WholeCalls s;
    s.service.answer({.body = "", .content_type = "application/json", .silent_after = true});
    auto run = s.run();
    std::thread canceller([&] {
        while (s.service.count() == 0) std::this_thread::sleep_for(2ms);
        ai::cancel_run(run->id);  // not registered: nothing happens
        run->cancel->cancel();
    });
    auto got = ai::call_cancellable(*run, structured());
    // The thread must be joined before an ASSERT can leave the test.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Cancelled.");
    EXPECT_EQ(s.booked_requests(), 0);

    WholeCalls second;
    second.service.answer(completion("no JSON at all"));
    auto between = second.run();
    // The cancel is set off by the first request itself, so the token is already cancelled when
    // the unreadable reply would call for a repair. The count of 1 shows that no repair was sent.
    second.service.on_request = [&](const test::SeenRequest&) { between->cancel->cancel(); };
    auto repaired = ai::repair_json(*between, structured());
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "Cancelled.");
    EXPECT_EQ(second.service.count(), 1u);
}
