/*
 * Runs complete provider calls against a fake HTTP server and checks the text, token usage, error
 * kind and number of requests that come out. A typical test sets canned replies on routes, builds
 * a target with target_at and a request with ask, and passes both to call_provider, which stays on
 * one model, or to call_with_fallback, which can move on to other models. The requests the fake
 * recorded then show which model was asked, how often and with what body. The back-off length is
 * process-wide state, which QuickBackoff shortens for one scope. The last test talks to a real
 * llama server and is skipped when none starts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "ai/providers/calls.h"
#include "ai/providers/requests.h"
#include "net/executor.h"
#include "support/ai_fakes.h"
#include "support/ai_servers.h"
#include "support/log_capture.h"

using namespace orvel;
using namespace std::chrono_literals;
using ai::AiCallError;
using ai::Usage;
using nlohmann::json;
using test::AiFakes;
using test::FakeReply;
using test::fixture_reply;

namespace {

// The suffix is there because providers differ in what their base URL holds: the OpenAI-style ones
// are given "/v1" here, while for Anthropic, Gemini and Ollama the call itself adds the whole
// path. The provider id must be in the catalogue, since the lookup result is dereferenced
// unchecked.
ai::AiTarget target_at(const AiFakes& fakes, std::string_view provider, std::string model, std::string suffix = "") {
    return ai::AiTarget{fakes.url() + suffix, std::move(model), std::string("test-key-1234"), std::nullopt,
                        std::nullopt, *ai::provider_by_id(provider)};
}

ai::ProviderRequest ask(std::string text, bool with_schema = false) {
    ai::ProviderRequest r;
    r.content = {json{{"type", "text"}, {"text", std::move(text)}}};
    r.system = "Be brief.";
    r.max_tokens = 256;
    // Without a schema the request has no structured mode to fall back from, which the
    // rejected-mode test relies on.
    if (with_schema)
        r.schema = json{{"type", "object"}, {"properties", {{"lines", {{"type", "array"}}}}}, {"required", {"lines"}}};
    return r;
}

// Gemini names the model in the path, not in a shared endpoint, so each model gets its own route
// and its own request count. The fallback tests use this to tell which models were asked.
std::string gemini_path(std::string_view model) {
    return "/v1beta/models/" + std::string(model) + ":generateContent";
}

FakeReply plain(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Back-offs of 12 and 30 ms instead of 1.2 and 3 s.
struct QuickBackoff {
    QuickBackoff() { ai::set_backoff_divisor_for_tests(100); }
    // Restoring the divisor in the destructor also covers an ASSERT that returns early; otherwise
    // later tests in the process would run with shortened delays.
    ~QuickBackoff() { ai::set_backoff_divisor_for_tests(1); }
};

}  // namespace

TEST(WholeCalls, ReadEachProtocolsReply) {
    struct Case {
        std::string provider, model, suffix, path, fixture, text;
        Usage usage;
    };
    // The usage numbers start with input and output. In the openai row 70 is the input and 20 the
    // output, while the 30 stands in a field of its own and is not added to the 70.
    const std::vector<Case> cases{
        {"anthropic", "claude-sonnet-4-5", "", "/v1/messages", "anthropic-reply.json", "Hello", {2095, 503, 1800, 120}},
        // The reasoning block is not part of the answer; cached tokens are not input.
        {"openai", "gpt-4.1", "/v1", "/v1/chat/completions", "openai-reply.json", "Answer", {70, 20, 30, 0}},
        {"lmstudio", "local-model", "/v1", "/v1/chat/completions", "openai-reply-parts.json", "ab", {0, 2, 25, 0}},
        {"gemini", "gemini-3.5-flash-lite", "", gemini_path("gemini-3.5-flash-lite"), "gemini-reply.json", "Answer",
         {40, 12, 10, 0}},
        {"ollama", "llama3.2", "", "/api/chat", "ollama-chat.json", "Hello! How are you today?", {26, 298, 0, 0}},
    };
    for (const auto& c : cases) {
        // A new fake for each case starts with no recorded requests, so the count of 1 below
        // belongs to this case alone.
        AiFakes fakes;
        fakes.route("POST", c.path, {fixture_reply(c.fixture)});
        auto r = ai::call_provider(target_at(fakes, c.provider, c.model, c.suffix), ask("Hi"), ai::k_busy_retries);
        // This has to be an ASSERT, because the lines below dereference r, which holds no reply
        // after a failure.
        ASSERT_TRUE(r) << c.provider;
        EXPECT_EQ(r->text, c.text) << c.provider;
        EXPECT_EQ(r->usage, c.usage) << c.provider;
        ASSERT_EQ(fakes.requests().size(), 1u);
        EXPECT_TRUE(json::accept(fakes.requests()[0].body)) << c.provider;
    }
}

// Retries are allowed in these calls, yet one request is expected each time: neither a refusal nor
// a body that can't be parsed counts as busy. The last two rows come with status 200, so it is the
// body alone that makes them fail, and they must end as Other, not as Refused.
TEST(WholeCalls, RefusalsAndUnreadableRepliesEndTheCallAtOnce) {
    struct Case {
        std::string provider, model, suffix, path;
        FakeReply reply;
        bool refused;
    };
    const std::vector<Case> cases{
        // A refusal wins over the text that came with it.
        {"anthropic", "claude-sonnet-4-5", "", "/v1/messages", fixture_reply("anthropic-refusal.json"), true},
        {"openai", "gpt-4.1", "/v1", "/v1/chat/completions", fixture_reply("openai-content-filter.json"), true},
        {"gemini", "gemini-3.5-flash-lite", "", gemini_path("gemini-3.5-flash-lite"),
         fixture_reply("gemini-recitation.json"), true},
        {"gemini", "gemini-3.5-flash-lite", "", gemini_path("gemini-3.5-flash-lite"), fixture_reply("gemini-blocked.json"),
         true},
        {"openai", "gpt-4.1", "/v1", "/v1/chat/completions", plain(200, "<html>gateway</html>"), false},
        {"ollama", "llama3.2", "", "/api/chat", plain(200, R"({"message":{"content":"cut)"), false},
    };
    for (const auto& c : cases) {
        AiFakes fakes;
        fakes.route("POST", c.path, {c.reply});
        auto r = ai::call_provider(target_at(fakes, c.provider, c.model, c.suffix), ask("Hi"), ai::k_busy_retries);
        ASSERT_FALSE(r) << c.path;
        if (c.refused) EXPECT_TRUE(std::holds_alternative<AiCallError::Refused>(r.error().value)) << c.path;
        else EXPECT_TRUE(std::holds_alternative<AiCallError::Other>(r.error().value)) << c.path;
        EXPECT_EQ(fakes.requests().size(), 1u) << c.path;
    }
}

TEST(WholeCalls, ReasoningIsHiddenAndTheGeminiTextRules) {
    const json recitation_with_text = json::parse(
        R"({"candidates":[{"content":{"parts":[{"text":"Some"},{"text":" words"}]},"finishReason":"RECITATION"}]})");
    EXPECT_EQ(ai::gemini_reply_text(recitation_with_text).value_or("refused"), "Some words");
    EXPECT_EQ(ai::gemini_reply_text(json::object()).value_or("refused"), "");

    AiFakes fakes;
    // An opening think tag that is never closed hides everything after it. The space before the
    // tag stays, so the text is "Before " and not trimmed, and a reply without token counts leaves
    // the usage at zero.
    fakes.route("POST", "/api/chat",
                {plain(200, R"({"message":{"content":"Before <think>and never closed"},"done":true})")});
    auto r = ai::call_provider(target_at(fakes, "ollama", "llama3.2"), ask("Hi"), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "Before ");
    EXPECT_EQ(r->usage, Usage{});
}

TEST(WholeCalls, AGeminiModelThatRejectsThinkingIsAskedAgainWithoutIt) {
    AiFakes fakes;
    // A model is learned once per process: each run of the test takes one of its own.
    static int runs = 0;
    const std::string model = "gemini-3-test-" + std::to_string(++runs);
    // Replies on a route are handed out in order: the first request gets the 400 that rejects
    // thinking, the second the normal answer.
    fakes.route("POST", gemini_path(model),
                {fixture_reply("gemini-thinking-unsupported.json", 400), fixture_reply("gemini-reply.json")});
    auto r = ai::call_provider(target_at(fakes, "gemini", model), ask("Hi"), ai::k_busy_retries);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "Answer");
    // Two requests in all: the repeat differs from the first in leaving out thinkingConfig, and
    // the 400 does not reach the caller.
    const auto seen = fakes.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(json::parse(seen[0].body)["generationConfig"].contains("thinkingConfig"));
    EXPECT_FALSE(json::parse(seen[1].body)["generationConfig"].contains("thinkingConfig"));
}

TEST(WholeCalls, ARejectedStructuredModeFallsBackToThePromptOnce) {
    // The second reply decides the outcome, but the number of requests is 2 either way. With 422
    // twice, the call gives up after the prompt-only attempt and returns that error instead of
    // trying a third time.
    for (int second : {200, 422}) {
        AiFakes fakes;
        fakes.route("POST", "/v1/chat/completions",
                    {fixture_reply("openai-schema-unsupported.json", 422),
                     second == 200 ? fixture_reply("openai-reply.json")
                                   : fixture_reply("openai-schema-unsupported.json", 422)});
        auto r = ai::call_provider(target_at(fakes, "openai", "gpt-4.1", "/v1"), ask("Hi", true), ai::k_busy_retries);
        const auto seen = fakes.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(json::parse(seen[0].body).contains("response_format"));
        EXPECT_FALSE(json::parse(seen[1].body).contains("response_format"));
        if (second == 200) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            // http() is checked before its status is read, since an error of another kind carries
            // no HTTP part.
            ASSERT_TRUE(r.error().http());
            EXPECT_EQ(r.error().http()->status, 422);
        }
    }
    // Without a schema there is no other mode to try.
    AiFakes fakes;
    fakes.route("POST", "/v1/chat/completions", {fixture_reply("openai-schema-unsupported.json", 400)});
    EXPECT_FALSE(ai::call_provider(target_at(fakes, "openai", "gpt-4.1", "/v1"), ask("Hi"), ai::k_busy_retries));
    EXPECT_EQ(fakes.requests().size(), 1u);
}

TEST(WholeCalls, BusyAnswersAreRetriedTwiceThenTheFallbacksAnswer) {
    QuickBackoff quick;
    AiFakes fakes;
    const std::string chosen = "gemini-3.5-flash-lite";
    // A route with a single reply repeats it, so all three requests for the chosen model see the
    // 503.
    fakes.route("POST", gemini_path(chosen), {fixture_reply("gemini-overloaded.json", 503)});
    fakes.route("POST", gemini_path("gemini-3.1-flash-lite"), {fixture_reply("gemini-overloaded.json", 503)});
    fakes.route("POST", gemini_path("gemini-3.8-flash"), {fixture_reply("gemini-reply.json")});
    std::expected<ai::CallReply, std::string> r;
    // log_during returns the log, so the call's result leaves the lambda through r, which must be
    // declared outside it.
    const std::string log = test::log_during([&] { r = ai::call_with_fallback(target_at(fakes, "gemini", chosen), ask("Hi")); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "Answer");
    // Three requests are the first try plus two retries. The fallback models get one try each:
    // gemini-3.1-flash-lite answers 503 too and is left at once, and gemini-3.5-flash is not
    // reached because gemini-3.8-flash has answered.
    EXPECT_EQ(fakes.count(gemini_path(chosen)), 3u);
    EXPECT_EQ(fakes.count(gemini_path("gemini-3.1-flash-lite")), 1u);
    EXPECT_EQ(fakes.count(gemini_path("gemini-3.8-flash")), 1u);
    EXPECT_EQ(fakes.count(gemini_path("gemini-3.5-flash")), 0u);
    EXPECT_NE(log.find("ai gemini gemini-3.5-flash-lite: busy, retry 1"), std::string::npos) << log;
    EXPECT_NE(log.find("ai gemini gemini-3.5-flash-lite: busy, retry 2"), std::string::npos);
    EXPECT_NE(log.find("ai gemini: gemini-3.5-flash-lite unavailable, trying gemini-3.1-flash-lite"), std::string::npos);
    EXPECT_NE(log.find("ai gemini: gemini-3.5-flash-lite unavailable, trying gemini-3.8-flash"), std::string::npos);
    EXPECT_EQ(log.find("busy, retry 3"), std::string::npos);
}

TEST(WholeCalls, FallbackFailuresGiveTheRightMessage) {
    QuickBackoff quick;
    const std::string chosen = "gemini-3.5-flash-lite";
    // Built from the same status and body the fake sends, so classifying it for a target gives the
    // exact message to expect, without spelling out the text here.
    const ai::AiCallError overloaded = ai::http_call_error(503, test::ai_fixture("gemini-overloaded.json"));
    {
        // Every model busy: the chosen model's own failure is told.
        AiFakes fakes;
        for (auto m : {"gemini-3.5-flash-lite", "gemini-3.1-flash-lite", "gemini-3.8-flash", "gemini-3.5-flash"})
            fakes.route("POST", gemini_path(m), {fixture_reply("gemini-overloaded.json", 503)});
        const auto target = target_at(fakes, "gemini", chosen);
        auto r = ai::call_with_fallback(target, ask("Hi"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ai::classify_ai_error(target, overloaded));
        // The last model in the chain was asked as well, so the error came only after the
        // fallbacks had run out.
        EXPECT_EQ(fakes.count(gemini_path("gemini-3.5-flash")), 1u);
    }
    {
        // A fallback that fails otherwise is told as that fallback's failure.
        AiFakes fakes;
        fakes.route("POST", gemini_path(chosen), {fixture_reply("gemini-overloaded.json", 503)});
        fakes.route("POST", gemini_path("gemini-3.1-flash-lite"), {fixture_reply("gemini-not-found.json", 404)});
        const auto target = target_at(fakes, "gemini", chosen);
        auto r = ai::call_with_fallback(target, ask("Hi"));
        ASSERT_FALSE(r);
        // The expected message is classified for a copy of the target with the fallback's model,
        // because the failure reported belongs to that model. A 404 is not busy, so the chain
        // stops there and gemini-3.8-flash gets no request.
        auto fallback = target;
        fallback.model = "gemini-3.1-flash-lite";
        EXPECT_EQ(r.error(), ai::classify_ai_error(fallback, ai::http_call_error(404, test::ai_fixture("gemini-not-found.json"))));
        EXPECT_EQ(fakes.count(gemini_path("gemini-3.8-flash")), 0u);
    }
    {
        // A free-tier limit is not retried on the same model but moves on at once.
        AiFakes fakes;
        fakes.route("POST", gemini_path(chosen), {fixture_reply("gemini-free-tier.json", 429)});
        fakes.route("POST", gemini_path("gemini-3.1-flash-lite"), {fixture_reply("gemini-reply.json")});
        auto r = ai::call_with_fallback(target_at(fakes, "gemini", chosen), ask("Hi"));
        ASSERT_TRUE(r);
        EXPECT_EQ(fakes.count(gemini_path(chosen)), 1u);
    }
}

TEST(WholeCalls, QuotaWordsAndOtherStatusesAreNotBusy) {
    QuickBackoff quick;
    struct Case {
        const char* fixture;
        int status;
        std::size_t requests;
    };
    // The status alone does not decide: 429 gives one request for an exhausted quota but three for
    // a rate limit, and a 503 that speaks of quota is not retried. Every OpenAI model would share
    // this path, so the totals also show that no fallback model was tried.
    for (const Case& c : {Case{"openai-quota-503.json", 503, 1}, Case{"openai-insufficient-quota.json", 429, 1},
                          Case{"openai-overloaded-400.json", 400, 1}, Case{"openai-rate-limit.json", 429, 3}}) {
        AiFakes fakes;
        fakes.route("POST", "/v1/chat/completions", {fixture_reply(c.fixture, c.status)});
        auto r = ai::call_with_fallback(target_at(fakes, "openai", "gpt-4.1", "/v1"), ask("Hi"));
        EXPECT_FALSE(r);
        EXPECT_EQ(fakes.requests().size(), c.requests) << c.fixture;
    }

    const auto http = [](std::string code, std::string message, std::uint16_t status) {
        return AiCallError{AiCallError::Http{std::move(code), std::move(message), status}};
    };
    EXPECT_TRUE(ai::is_busy_error(http("overloaded_error", "Overloaded", 529)));
    // Status 0 leaves only the wording to go by, and it is matched regardless of case. Below, the
    // mention of credit outweighs a 503 that would otherwise count as busy.
    EXPECT_TRUE(ai::is_busy_error(http("", "Model is under HIGH DEMAND", 0)));
    EXPECT_FALSE(ai::is_busy_error(http("error", "bad chunk", 0)));
    EXPECT_FALSE(ai::is_busy_error(http("", "Service Unavailable: no Credit left", 503)));
    EXPECT_FALSE(ai::is_busy_error(AiCallError{AiCallError::Network{"refused", false}}));
}

TEST(WholeCalls, FallbackTargetsSkipTheChosenModelAndKeepTheRest) {
    AiFakes fakes;
    const auto target = target_at(fakes, "gemini", "gemini-3.8-flash");
    const auto list = ai::busy_fallback_targets(target);
    std::vector<std::string> models;
    for (const auto& f : list) {
        models.push_back(f.model);
        EXPECT_EQ(f.baseUrl, target.baseUrl);
        EXPECT_EQ(f.key, target.key);
        // Addresses are compared, not contents: a fallback target must refer to the same catalogue
        // entry as the chosen one.
        EXPECT_EQ(&f.provider, &target.provider);
    }
    EXPECT_EQ(models, (std::vector<std::string>{"gemini-3.1-flash-lite", "gemini-3.5-flash-lite", "gemini-3.5-flash"}));
    EXPECT_TRUE(ai::busy_fallback_targets(target_at(fakes, "anthropic", "claude-sonnet-4-5")).empty());
    EXPECT_EQ(ai::call_timeout(target_at(fakes, "ollama", "x")), 900s);
    EXPECT_EQ(ai::call_timeout(target), 300s);
}

TEST(WholeCalls, ACancelEndsTheCallDuringItsBackoffAndItsRequest) {
    AiFakes fakes;
    fakes.route("POST", "/v1/messages", {fixture_reply("anthropic-overloaded.json", 529)});
    fakes.route("POST", "/api/chat", {FakeReply{.body = "{}", .delay = 60s}});
    for (const char* provider : {"anthropic", "ollama"}) {
        net::CancelToken token;
        // Both rounds share one fake, so the count is 0 before the first and 1 before the second.
        // Comparing with it makes the canceller wait for this round's request, so the cancel comes
        // once the call is under way.
        const std::size_t before = fakes.requests().size();
        std::thread canceller([&] {
            while (fakes.requests().size() == before) std::this_thread::sleep_for(2ms);
            token.cancel();
        });
        // Full back-off delays: only the cancel can end this promptly.
        auto r = ai::call_provider(target_at(fakes, provider, "m"), ask("Hi"), ai::k_busy_retries, &token);
        // Joined before the first ASSERT, because leaving the test with a joinable std::thread
        // would terminate the process.
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<AiCallError::Cancelled>(r.error().value)) << provider;
        // No further request after the cancel: the Anthropic call was stopped before its retry,
        // and the Ollama call while its reply was being held back for 60 seconds.
        EXPECT_EQ(fakes.requests().size(), before + 1) << provider;
    }
}

TEST(WholeCallsOnTheRealServer, OpenAiAndAnthropicStylesGiveTheModelsAnswer) {
    auto server = test::LlamaServer::start();
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    const auto& llamacpp = *ai::provider_by_id("llamacpp");
    const ai::AiTarget chat{server->url() + "/v1", "tiny", std::nullopt, std::nullopt, std::nullopt, llamacpp};
    auto r = ai::call_with_fallback(chat, ask("Say something."));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "Ok [[1]].");
    // The counts come from a real tokenizer, so they are only checked to be above zero.
    EXPECT_GT(r->usage.input, 0u);
    EXPECT_GT(r->usage.output, 0u);

    // The same server speaks Anthropic's protocol under /v1/messages.
    const ai::AiTarget messages{server->url(), "tiny", std::nullopt, std::nullopt, std::nullopt,
                                *ai::provider_by_id("anthropic")};
    auto m = ai::call_provider(messages, ask("Say something."), ai::k_busy_retries);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "Ok [[1]].");
    EXPECT_GT(m->usage.output, 0u);
}
