// The AI calls against a real llama.cpp server with the tiny generated model, whose answer is
// always "Ok [[1]]." (or the shortest JSON a schema allows).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/providers/calls.h"
#include "ai/providers/catalogue.h"
#include "ai/providers/requests.h"
#include "ai/providers/streams.h"
#include "ai/runs.h"
#include "ai/usage.h"
#include "app/i18n.h"
#include "core/core.h"
#include "core/db.h"
#include "support/ai_servers.h"
#include "support/ai_stream_events.h"
#include "support/commands.h"
#include "support/keys.h"

using namespace orvel;
using nlohmann::json;

namespace {

ai::ProviderRequest ask(std::string text) {
    ai::ProviderRequest r;
    r.content.push_back(json{{"type", "text"}, {"text", std::move(text)}});
    r.system = "You are brief.";
    r.effort = "low";
    r.max_tokens = 32;
    return r;
}

std::int64_t booked_requests(core::Core& core, std::string_view key) {
    return core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT COALESCE(SUM(requests), 0) FROM ai_usage WHERE model = ?");
        st.bind(1, key);
        st.step();
        return st.int64(0);
    });
}

}  // namespace

TEST(AiOnTheRealServer, StreamsOverflowAndLineTranslation) {
    auto server = test::LlamaServer::start();
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    test::KeyedCore c;
    test::StreamEvents events;
    const auto& llamacpp = *ai::provider_by_id("llamacpp");
    const ai::AiTarget target{server->url() + "/v1", "tiny", std::nullopt, std::nullopt, std::nullopt, llamacpp};

    // A streamed answer arrives as deltas; the run closes once, free of charge. (Local servers are
    // not asked for usage inside a stream, so the run's record holds zeros.)
    auto run = std::make_shared<ai::AiRun>(c.core, ai::next_run_id(), ai::AiRequest{}, target);
    auto streamed = ai::stream_with_fallback(*run, ask("Say something."));
    ASSERT_TRUE(streamed) << streamed.error();
    ai::close_run(*run, {});
    ASSERT_TRUE(events.wait_final(run->id));
    std::string text;
    json final;
    for (const auto& e : events.of(run->id)) {
        if (e["kind"] == "delta") text += e["text"].get<std::string>();
        if (e["kind"] == "done") final = e;
    }
    EXPECT_EQ(text, "Ok [[1]].");
    ASSERT_TRUE(final.is_object());
    EXPECT_EQ(final["costUsd"], 0.0);
    EXPECT_EQ(final["usage"], json::parse(R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0})"));
    EXPECT_EQ(booked_requests(c.core, ai::usage_model_key("llamacpp", "tiny")), 1);

    // A prompt past the server's context is the "too large" sentence, not a generic failure.
    auto overflow = ai::call_with_fallback(target, ask(std::string(40000, 'a')));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), app::translate("ai.err.tooLarge"));

    // The schema answer of the tiny model is {"lines":[""]}: one line where two were asked,
    // refused by count, its usage booked all the same.
    const json args{{"provider", "llamacpp"}, {"baseUrl", server->url() + "/v1"}, {"model", "tiny"},
                    {"lines", {"Good morning.", "Good night."}}, {"to", "es"}};
    auto lines = test::call(c.core, "ai_translate_lines", args);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error(), "1 lines for 2");
    EXPECT_EQ(booked_requests(c.core, ai::usage_model_key("llamacpp", "tiny")), 2);
}
