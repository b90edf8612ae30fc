// The task runner: input budgets, passage tasks, and runs started through ai_run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/ask.h"
#include "ai/providers/catalogue.h"
#include "ai/recap.h"
#include "ai/runs.h"
#include "ai/tasks.h"
#include "app/i18n.h"
#include "support/ai_servers.h"
#include "support/ai_stream_events.h"
#include "support/commands.h"
#include "support/keys.h"

using namespace orvel;
using nlohmann::json;

namespace {

// The provider id must be in the catalogue, as the lookup result is dereferenced directly.
ai::AiTarget target_of(const char* provider, std::optional<std::uint32_t> context) {
    return ai::AiTarget{"http://127.0.0.1:9", "m", std::nullopt, context, std::nullopt, *ai::provider_by_id(provider)};
}

// An id without events gives a null value, which avoids calling back() on an empty list. The last
// event is the closing one only once wait_final has succeeded, so callers wait first.
json final_event(const test::StreamEvents& events, const std::string& id) {
    const auto all = events.of(id);
    return all.empty() ? json() : json(all.back());
}

}  // namespace

// The expected amounts grow with the context between a floor and a ceiling. For a chapter they fit
// 1.5 times the context less 4500: 4096 gives 6144 - 4500 = 1644, 3000 gives 0 and is raised to
// 1500, and 128000 gives 187500 and is cut to 150000.
TEST(AiTaskBudgets, FollowTheContextLength) {
    using O = std::optional<std::uint32_t>;
    struct Case {
        const char* provider;
        O context;
        // The second is three quarters of the first, rounded down: 939 goes with 704, and the
        // largest pair is 4000 and 3000.
        std::size_t selection, around;                // explain, translate, define
        // Where set, this fits 0.75 times the context less 4125, kept within 750 and 45000: 8192
        // gives 6144 - 4125 = 2019, while 4096 would fall below zero and gets 750.
        std::optional<std::size_t> summary_block;     // summary
        // Equal to the block wherever there is one, and a fixed 30000 where the block is unset;
        // the characters pair works alike.
        std::size_t summary_excerpt;
        // The reserve for characters takes 1500 more off than the one for summaries: 32768 leaves
        // 18951 instead of 20451, and 7000 drops to the floor of 750.
        std::optional<std::size_t> characters_block;  // characters
        std::size_t characters_excerpt;
        std::size_t chapter;                          // one chapter's summary call
        std::size_t passages;                         // ask
    } cases[] = {
        // A local server that does not say counts as 8192 tokens, and so does a compatible one.
        {"llamacpp", std::nullopt, 4000, 3000, 2019, 2019, 750, 750, 7788, 5},
        {"compatible", std::nullopt, 4000, 3000, 2019, 2019, 750, 750, 7788, 5},
        {"ollama", 4096u, 939, 704, 750, 750, 750, 750, 1644, 2},
        {"ollama", 7000u, 3428, 2571, 1125, 1125, 750, 750, 6000, 3},
        {"ollama", 32768u, 4000, 3000, 20451, 20451, 18951, 18951, 44652, 8},
        {"ollama", 128000u, 4000, 3000, 45000, 45000, 45000, 45000, 150000, 8},
        {"ollama", 3000u, 857, 642, 750, 750, 750, 750, 1500, 2},
        {"ollama", 200000u, 4000, 3000, 45000, 45000, 45000, 45000, 150000, 8},
        // An online service that did not say: fixed amounts, no limit on the summaries.
        {"openai", std::nullopt, 4000, 3000, std::nullopt, 30000, std::nullopt, 30000, 150000, 8},
        {"anthropic", 131072u, 4000, 3000, 45000, 45000, 45000, 45000, 150000, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + (c.context ? std::to_string(*c.context) : "none"));
        const auto t = target_of(c.provider, c.context);
        const auto p = ai::passage_budget(t);
        EXPECT_EQ(p.selection, c.selection);
        EXPECT_EQ(p.context, c.around);
        const auto s = ai::excerpt_budget(t, ai::k_summary_reserve);
        EXPECT_EQ(s.block, c.summary_block);
        EXPECT_EQ(s.excerpt, c.summary_excerpt);
        const auto ch = ai::excerpt_budget(t, ai::k_characters_reserve);
        EXPECT_EQ(ch.block, c.characters_block);
        EXPECT_EQ(ch.excerpt, c.characters_excerpt);
        EXPECT_EQ(ai::chapter_budget(t), c.chapter);
        EXPECT_EQ(ai::passage_count(t), c.passages);
    }
}

TEST(AiTaskBudgets, PassageTextCutsTrimsAndLeavesOutABlankContext) {
    // Roomy enough for the short texts, but the long ones below are cut to 4000 and 3000
    // characters.
    const ai::PassageBudget unlimited{4000, 3000};
    EXPECT_FALSE(ai::passage_task_text(std::nullopt, "around", unlimited));
    // The ideographic space counts as blank too. Without a selection there is no task text at all,
    // even when a context is given.
    EXPECT_FALSE(ai::passage_task_text(" \n\u3000", "around", unlimited));
    EXPECT_EQ(ai::passage_task_text("  word ", std::nullopt, unlimited), "<selection>\nword\n</selection>");
    EXPECT_EQ(ai::passage_task_text("word", " \t", unlimited), "<selection>\nword\n</selection>");
    EXPECT_EQ(ai::passage_task_text("word", " a line. ", unlimited),
              "<surrounding_context>\na line.\n</surrounding_context>\n\n<selection>\nword\n</selection>");

    // Cut first, in characters (never bytes), then trimmed.
    const std::string long_selection = std::string(3998, 'a') + "  " + std::string(6000, 'b');
    // The first letter takes two bytes in UTF-8, so 3000 characters keep 2999 c, where a cut by
    // bytes would keep 2998. The cut selection ends in its two spaces, which only a trim after the
    // cut removes, leaving 3998 a.
    const std::string long_context = "\u00e9" + std::string(9999, 'c');
    const auto text = ai::passage_task_text(long_selection, long_context, unlimited);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "<surrounding_context>\n\u00e9" + std::string(2999, 'c') + "\n</surrounding_context>\n\n<selection>\n" +
                         std::string(3998, 'a') + "\n</selection>");
}

TEST(AiRunCommand, RefusesBeforeARunExists) {
    test::KeyedCore c;
    test::StreamEvents events;
    // Counts by event name, because a refused call hands back no run id to look events up by.
    test::EventCounter sent("ai://stream");
    // Undecodable request: the bridge's argument error naming `req`.
    const auto missing = test::call_err(c.core, "ai_run", {{"req", {{"task", "summary"}}}});
    EXPECT_NE(missing.find("`req`"), std::string::npos) << missing;
    EXPECT_NE(missing.find("bookId"), std::string::npos) << missing;
    // A null model is refused while decoding, whereas the next request leaves model out and gets
    // as far as the provider check.
    const auto null_model = test::call_err(c.core, "ai_run", {{"req", {{"task", "x"}, {"bookId", "b"}, {"model", nullptr}}}});
    EXPECT_NE(null_model.find("`req`"), std::string::npos) << null_model;
    // A provider the catalogue does not have, or one without its key.
    EXPECT_EQ(test::call_err(c.core, "ai_run", {{"req", {{"task", "summary"}, {"bookId", "b"}, {"provider", "nobody"}}}}),
              app::translate_with("ai.err.unknownProvider", {{"provider", "nobody"}}));
    EXPECT_FALSE(test::call(c.core, "ai_run", {{"req", {{"task", "summary"}, {"bookId", "b"}}}}));
    EXPECT_EQ(sent.count(), 0);
}

// The call succeeds and hands out an id even when the task cannot run; the failure then arrives as
// the run's sole event.
TEST(AiRunCommand, EveryRunEndsWithOneClosingEvent) {
    test::KeyedCore c;
    test::StreamEvents events;
    const json base{{"bookId", "b"}, {"provider", "compatible"}, {"baseUrl", "http://127.0.0.1:9"}, {"model", "m"}};
    struct Case {
        const char* task;
        // Has to be an object even when there is nothing to add, because json::update throws on
        // null.
        json extra;
        std::string message;
    } cases[] = {
        {"Summary", json::object(), "Unknown task: Summary"},
        {"recap", json::object(), "Unknown task: recap"},
        {"explain", {{"selection", "   "}}, "First, select the part of the text you want explained."},
        {"define", json::object(), "First, select the part of the text you want explained."},
        {"ask", {{"question", "  "}}, app::translate("ai.err.noQuestion")},
        {"bubbles", {{"pageIndex", 2}}, "Couldn\u2019t read the page image."},
        // No such book: the loader's own message.
        {"characters", json::object(), ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.task);
        // A fresh copy per case keeps a selection or question from reaching the next one.
        json req = base;
        req["task"] = k.task;
        req.update(k.extra);
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        // Waiting comes before reading, as the count below means something only once the run has
        // closed.
        ASSERT_TRUE(events.wait_final(id));
        const auto all = events.of(id);
        ASSERT_EQ(all.size(), 1u) << json(all).dump();
        const json last = final_event(events, id);
        EXPECT_EQ(last["kind"], "error");
        // An empty message in the table means the wording is not fixed and the text only has to be
        // present.
        if (!k.message.empty()) EXPECT_EQ(last["text"], k.message);
        else EXPECT_FALSE(last["text"].get<std::string>().empty());
        EXPECT_EQ(last["usage"], json::parse(R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0})"));
        EXPECT_EQ(last["costUsd"], 0.0);
    }
}

// These tasks work from the passage in the request: book id b makes characters fail in the test
// above, yet runs with the same id end in done here.
TEST(AiRunCommand, PassageTasksStreamFromTheRealServer) {
    auto server = test::LlamaServer::start();
    // Without a server the test is skipped and does not fail.
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    test::KeyedCore c;
    test::StreamEvents events;
    for (const char* task : {"explain", "translate", "define"}) {
        SCOPED_TRACE(task);
        const json req{{"task", task},           {"bookId", "b"},    {"provider", "llamacpp"},
                       {"baseUrl", server->url() + "/v1"}, {"model", "tiny"},
                       {"selection", "A word"},  {"context", "A word in a sentence."}};
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        ASSERT_TRUE(events.wait_final(id));
        std::string text;
        // The reply may arrive in several pieces, so the deltas are joined before comparing;
        // events of other kinds are passed over.
        for (const auto& e : events.of(id))
            if (e["kind"] == "delta") text += e["text"].get<std::string>();
        EXPECT_EQ(text, "Ok [[1]].");
        // The full text alone does not prove success, since a run could still close with an error
        // after its last delta.
        EXPECT_EQ(final_event(events, id)["kind"], "done");
    }
}
