#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/errors.h"
#include "app/i18n.h"
#include "net/http.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

ai::AiTarget target_of(std::string_view provider, std::string_view model, std::optional<std::string_view> key = "key-1",
                       std::optional<std::string_view> base = std::nullopt) {
    return ai::make_ai_target(*ai::provider_by_id(provider), base, key, model);
}

std::string en(std::string_view key, const Pairs& pairs = {}) { return app::translate_with(key, pairs); }

// Documented error answers of the services.
constexpr std::string_view k_anthropic_too_long =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 212000 tokens > 200000 maximum"}})";
constexpr std::string_view k_gemini_per_minute = R"({"error":{"code":429,"message":"You exceeded your current quota, please check your plan and billing details. For more information on this error, head to: https://ai.google.dev/gemini-api/docs/rate-limits.\n* Quota exceeded for metric: generativelanguage.googleapis.com/generate_content_free_tier_requests, limit: 10, model: gemini-3.5-flash-lite\nPlease retry in 37.5s.","status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaMetric":"generativelanguage.googleapis.com/generate_content_free_tier_requests","quotaId":"GenerateRequestsPerMinutePerProjectPerModel-FreeTier","quotaDimensions":{"location":"global","model":"gemini-3.5-flash-lite"},"quotaValue":"10"}]},{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"37s"}]}})";
constexpr std::string_view k_gemini_per_day = R"({"error":{"code":429,"message":"You exceeded your current quota, please check your plan and billing details.\n* Quota exceeded for metric: generativelanguage.googleapis.com/generate_content_free_tier_requests, limit: 50, model: gemini-3.8-flash","status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaMetric":"generativelanguage.googleapis.com/generate_content_free_tier_requests","quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})";
constexpr std::string_view k_llamacpp_overflow =
    R"({"error":{"code":400,"message":"request (4390 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":4390,"n_ctx":4096}})";

}  // namespace

TEST(AiErrors, ErrorFieldsComeFromEachServicesDocument) {
    struct Case {
        std::string body;
        std::string code, message;
    };
    const std::string long_text(400, 'x');
    const Case cases[] = {
        {std::string(k_anthropic_too_long), "invalid_request_error", "prompt is too long: 212000 tokens > 200000 maximum"},
        {R"({"error":{"message":"Incorrect API key provided: sk-abc***xyz.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
         "invalid_request_error", "Incorrect API key provided: sk-abc***xyz."},
        {R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})",
         "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key."},
        {std::string(k_gemini_per_day), "RESOURCE_EXHAUSTED GenerateRequestsPerDayPerProjectPerModel-FreeTier",
         json::parse(k_gemini_per_day)["error"]["message"].get<std::string>()},
        {R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"m","details":[{"violations":[{"quotaId":"A"},{"quotaId":7}]},{"violations":"x"},3,{"violations":[{"quotaId":"B"}]}]}})",
         "RESOURCE_EXHAUSTED A B", "m"},
        {R"({"error":{"details":[{"violations":[{"quotaId":"A"}]}]}})", " A", R"({"error":{"details":[{"violations":[{"quotaId":"A"}]}]}})"},
        {R"({"error":"model \"qwen9\" not found, try pulling it first"})", "", "model \"qwen9\" not found, try pulling it first"},
        {std::string(k_llamacpp_overflow), "exceed_context_size_error",
         "request (4390 tokens) exceeds the available context size (4096 tokens), try increasing it"},
        {R"({"error":{"code":-42,"message":7}})", "-42", "7"},
        {R"({"error":{"code":1.5,"type":true,"status":9223372036854775808,"message":null},"message":"top"})", "", "top"},
        {R"({"detail":"Not Found"})", "", R"({"detail":"Not Found"})"},
        {"<html>Bad gateway</html>", "", "<html>Bad gateway</html>"},
        {long_text, "", long_text.substr(0, 300)},
        {std::string(150, 'e') + std::string(200, 'o'), "", std::string(150, 'e') + std::string(150, 'o')},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto e = ai::http_call_error(400, c.body);
        ASSERT_TRUE(e.http());
        EXPECT_EQ(e.http()->code, c.code) << c.body;
        EXPECT_EQ(e.http()->message, c.message) << c.body;
        EXPECT_EQ(e.http()->status, 400);
    }
    // Characters, not bytes: 300 of them of two bytes each.
    std::string umlauts;
    for (int i = 0; i < 400; ++i) umlauts += "ä";
    EXPECT_EQ(ai::http_call_error(500, umlauts).http()->message.size(), 600u);
}

TEST(AiErrors, ErrorBodiesAreReadUpTo64KiB) {
    // A document that the cut leaves unfinished reads as text.
    std::string body = R"({"error":{"type":"overloaded_error","message":")" + std::string(70'000, 'a') + "\"}}";
    auto e = ai::http_call_error(529, body);
    EXPECT_EQ(e.http()->code, "");
    EXPECT_EQ(e.http()->message, body.substr(0, 300));
    // Deeper than the reader allows: not a document.
    const std::string deep = R"({"error":{"type":"x","message":"y","deep":)" + std::string(300, '[') + std::string(300, ']') + "}}";
    EXPECT_EQ(ai::http_call_error(400, deep).http()->code, "");
}

TEST(AiErrors, EachFailureGetsOneSentence) {
    test::LocaleScope locale("en");
    const auto claude = target_of("anthropic", "claude-haiku-4-5");
    const auto openai = target_of("openai", "gpt-6-sol");
    const auto gemini = target_of("gemini", "gemini-3.5-flash-lite");
    const auto ollama = target_of("ollama", "qwen9", std::nullopt);
    const auto llamacpp = target_of("llamacpp", "tiny", std::nullopt);
    struct Case {
        const ai::AiTarget* target;
        long status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        // Anthropic
        {&claude, 400, std::string(k_anthropic_too_long), en("ai.err.tooLarge")},
        {&claude, 413, "", en("ai.err.tooLarge")},
        {&claude, 401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", en("ai.err.badKey")},
        {&claude, 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low to access the Anthropic API."}})", en("ai.err.quota")},
        {&claude, 403, R"({"type":"error","error":{"type":"permission_error","message":"Your API key does not have permission to use the specified resource."}})", en("ai.err.permission")},
        {&claude, 404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-haiku-4-5"}})", en("ai.err.modelNotFound", {{"model", "claude-haiku-4-5"}})},
        {&claude, 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}})", en("ai.err.rateLimit")},
        {&claude, 500, R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})", en("ai.err.server")},
        {&claude, 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", en("ai.err.busyModel", {{"model", "claude-haiku-4-5"}})},
        // OpenAI
        {&openai, 401, R"({"error":{"message":"Incorrect API key provided: sk-abc***xyz.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})", en("ai.err.badKey")},
        {&openai, 429, R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})", en("ai.err.quota")},
        {&openai, 401, R"({"error":{"message":"Quota exceeded for this key.","type":"invalid_request_error"}})", en("ai.err.quota")},
        {&openai, 400, R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})", en("ai.err.tooLarge")},
        {&openai, 404, R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})", en("ai.err.modelNotFound", {{"model", "gpt-6-sol"}})},
        {&openai, 400, R"({"error":{"message":"Invalid content type. image_url is only supported by certain models.","type":"invalid_request_error","param":"messages.[0].content.[0].type","code":null}})", en("ai.err.noVision")},
        {&openai, 400, R"({"error":{"message":"invalid image data","type":"invalid_request_error"}})", en("ai.err.noVision")},
        {&openai, 400, R"({"error":{"message":"Your request was rejected as a result of our safety system.","type":"invalid_request_error"}})", en("ai.err.safety")},
        {&openai, 503, R"({"error":{"message":"The engine is currently overloaded, please try again later","type":"server_error"}})", en("ai.err.busyModel", {{"model", "gpt-6-sol"}})},
        {&openai, 418, R"({"error":{"message":"I'm a teapot","type":"teapot"}})", en("ai.err.invalidRequest", {{"message", "I'm a teapot"}})},
        {&openai, 418, std::string(200, 'z'), en("ai.err.invalidRequest", {{"message", std::string(160, 'z')}})},
        // Gemini
        {&gemini, 400, R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com"}]}})", en("ai.err.badKey")},
        {&gemini, 429, std::string(k_gemini_per_minute), en("ai.err.freeMinute", {{"seconds", "37"}})},
        {&gemini, 429, std::string(k_gemini_per_day), en("ai.err.freeDaily", {{"model", "gemini-3.5-flash-lite"}, {"limit", "50"}})},
        {&gemini, 429, R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}})", en("ai.err.rateLimit")},
        {&gemini, 503, R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})", en("ai.err.busyModel", {{"model", "gemini-3.5-flash-lite"}})},
        {&gemini, 404, R"({"error":{"code":404,"message":"models/gemini-9 is not found for API version v1beta, or is not supported for generateContent.","status":"NOT_FOUND"}})", en("ai.err.modelNotFound", {{"model", "gemini-3.5-flash-lite"}})},
        {&gemini, 403, R"({"error":{"code":403,"message":"Method doesn't allow unregistered callers.","status":"PERMISSION_DENIED"}})", en("ai.err.permission")},
        {&gemini, 400, R"({"error":{"code":400,"message":"User location is not supported for the API use.","status":"FAILED_PRECONDITION"}})", en("ai.err.invalidRequest", {{"message", "User location is not supported for the API use."}})},
        // Ollama and llama.cpp
        {&ollama, 404, R"({"error":"model \"qwen9\" not found, try pulling it first"})", en("ai.err.modelNotFound", {{"model", "qwen9"}})},
        {&ollama, 500, R"({"error":"llama runner process has terminated: exit status 2"})", en("ai.err.server")},
        {&llamacpp, 400, std::string(k_llamacpp_overflow), en("ai.err.tooLarge")},
        {&llamacpp, 400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})", en("ai.err.tooLarge")},
        // Status alone
        {&openai, 404, "", en("ai.err.modelNotFound", {{"model", "gpt-6-sol"}})},
        {&openai, 403, "", en("ai.err.permission")},
        {&openai, 502, "Bad gateway", en("ai.err.server")},
        {&openai, 0, "", en("ai.err.invalidRequest", {{"message", ""}})},
    };
    for (const auto& c : cases) {
        const auto error = ai::http_call_error(c.status, c.body);
        EXPECT_EQ(ai::classify_ai_error(*c.target, error), c.expected) << c.status << " " << c.body;
    }
    EXPECT_EQ(ai::classify_ai_error(gemini, ai::http_call_error(429, k_gemini_per_minute)),
              "You hit the free per-minute limit. Try again in about 37 seconds.");
}

TEST(AiErrors, FreeTierLimitsNeedStatus429OrNone) {
    test::LocaleScope locale("en");
    const auto gemini = target_of("gemini", "gemini-3.8-flash");
    using FTL = ai::FreeTierLimit;
    struct Case {
        std::uint16_t status;
        std::string code, message;
        std::optional<FTL> limit;
        std::string sentence;
    };
    const Case cases[] = {
        {429, "", "FreeTier PerMinute quota, retry in 37.5s", FTL{FTL::PerMinute{37}}, en("ai.err.freeMinute", {{"seconds", "37"}})},
        {429, "", "freetier per minute", FTL{FTL::PerMinute{}}, en("ai.err.freeMinute", {{"seconds", "60"}})},
        {429, "", "freetier per minute, retry in soon", FTL{FTL::PerMinute{}}, en("ai.err.freeMinute", {{"seconds", "60"}})},
        {0, "", "free_tier per minute retry in \u3000 9s", FTL{FTL::PerMinute{9}}, en("ai.err.freeMinute", {{"seconds", "9"}})},
        {429, "RESOURCE_EXHAUSTED X-FreeTier", "limit: 50", FTL{FTL::PerDay{50}}, en("ai.err.freeDaily", {{"model", "gemini-3.8-flash"}, {"limit", "50"}})},
        {429, "", "free_tier", FTL{FTL::PerDay{}}, en("ai.err.freeDaily", {{"model", "gemini-3.8-flash"}, {"limit", "?"}})},
        {429, "", "free_tier limit: 99999999999", FTL{FTL::PerDay{}}, en("ai.err.freeDaily", {{"model", "gemini-3.8-flash"}, {"limit", "?"}})},
        {400, "", "FreeTier PerMinute quota, retry in 37.5s", std::nullopt, en("ai.err.invalidRequest", {{"message", "FreeTier PerMinute quota, retry in 37.5s"}})},
        {400, "RESOURCE_EXHAUSTED", "free_tier limit: 50", std::nullopt, en("ai.err.rateLimit")},
        {429, "", "per minute limit: 5", std::nullopt, en("ai.err.rateLimit")},
    };
    for (const auto& c : cases) {
        const ai::AiCallError error{ai::AiCallError::Http{c.code, c.message, c.status}};
        const auto got = ai::parse_free_tier_limit(error);
        ASSERT_EQ(got.has_value(), c.limit.has_value()) << c.message;
        if (got) {
            ASSERT_EQ(got->value.index(), c.limit->value.index()) << c.message;
            if (auto* m = std::get_if<FTL::PerMinute>(&got->value))
                EXPECT_EQ(m->retrySeconds, std::get<FTL::PerMinute>(c.limit->value).retrySeconds) << c.message;
            else
                EXPECT_EQ(std::get<FTL::PerDay>(got->value).limit, std::get<FTL::PerDay>(c.limit->value).limit) << c.message;
        }
        EXPECT_EQ(ai::classify_ai_error(gemini, error), c.sentence) << c.message;
    }
    EXPECT_FALSE(ai::parse_free_tier_limit(ai::AiCallError{ai::AiCallError::Other{"free_tier"}}));
}

TEST(AiErrors, NumberAfterReadsTheFirstMarkerOnly) {
    struct Case {
        std::string text, marker;
        std::optional<std::uint32_t> n;
    };
    const Case cases[] = {
        {"retry in 37.5s", "retry in", 37},  {"retry in\t\n 8", "retry in", 8},   {"limit:4294967295", "limit:", 4294967295u},
        {"limit:4294967296", "limit:", {}},  {"limit: x 5", "limit:", {}},        {"no marker 5", "limit:", {}},
        {"limit: , limit: 5", "limit:", {}}, {"limit:\u00a012", "limit:", 12},   {"limit: 0007", "limit:", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::number_after(c.text, c.marker), c.n) << c.text;
}

TEST(AiErrors, OtherFailuresByKind) {
    test::LocaleScope locale("en");
    using E = ai::AiCallError;
    const auto remote = target_of("openai", "gpt-6-sol");
    const auto lan_compatible = target_of("compatible", "m", std::nullopt, "http://localhost:9000/v1");
    const auto ollama = target_of("ollama", "qwen3", std::nullopt);
    const auto gemini = target_of("gemini", "gemini-3.8-flash");
    struct Case {
        const ai::AiTarget* target;
        E error;
        std::string expected;
    };
    const Case cases[] = {
        {&remote, E{E::Network{"Couldn't connect to server", false}}, en("ai.err.network")},
        {&remote, E{E::Network{"Timeout was reached", true}}, en("ai.err.timeout")},
        {&lan_compatible, E{E::Network{"refused", false}},
         "Can’t connect to the OpenAI 호환 (직접 입력) server. Make sure the server is running at http://localhost:9000/v1."},
        {&ollama, E{E::Network{"Timeout was reached", true}},
         en("ai.err.localDown", {{"name", "Ollama"}, {"url", "http://127.0.0.1:11434"}})},
        {&remote, E{E::Refused{}}, en("ai.err.refusal")},
        {&ollama, E{E::Refused{}}, en("ai.err.refusal")},
        {&gemini, E{E::Refused{}}, en("ai.err.safety")},
        {&remote, E{E::Cancelled{}}, en("ai.err.cancelled")},
        {&remote, E{E::Other{std::string(200, 'q')}}, en("ai.err.failed", {{"message", std::string(160, 'q')}})},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::classify_ai_error(*c.target, c.error), c.expected) << c.expected;
}

TEST(AiErrors, WarnLineNamesTheFailureButNeverTheKey) {
    test::LocaleScope locale("en");
    const std::string key = "sk-ant-api03-secret-value-1234";
    const auto claude = target_of("anthropic", "claude-haiku-4-5", key);
    std::string logged = test::log_during([&] {
        ai::classify_ai_error(claude, ai::http_call_error(400, k_anthropic_too_long));
    });
    EXPECT_NE(logged.find("WARN  ai anthropic claude-haiku-4-5: HTTP 400 invalid_request_error prompt is too long: "
                          "212000 tokens > 200000 maximum\n"),
              std::string::npos)
        << logged;

    const std::string echo = R"({"error":{"type":"auth )" + key + R"(","message":"Key )" + key + " is not valid " +
                             std::string(200, '.') + R"("}})";
    logged = test::log_during([&] { EXPECT_EQ(ai::classify_ai_error(claude, ai::http_call_error(401, echo)), en("ai.err.badKey")); });
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("HTTP 401 auth *** Key *** is not valid ..."), std::string::npos) << logged;
    // One line per classification; failures without a status line write none.
    logged = test::log_during([&] {
        ai::classify_ai_error(claude, ai::AiCallError{ai::AiCallError::Network{"refused " + key, false}});
        ai::classify_ai_error(claude, ai::AiCallError{ai::AiCallError::Other{key}});
    });
    EXPECT_EQ(logged, "");
}

TEST(AiErrors, RealClientFailuresAndAnswers) {
    test::LocaleScope locale("en");
    test::LoopbackServer fake;
    fake.server.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
        res.status = 529;
        res.set_content(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "application/json");
    });
    fake.server.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        res.set_content("{}", "application/json");
    });
    fake.start();
    const std::string base = fake.url("");
    const auto claude = target_of("anthropic", "claude-haiku-4-5", std::nullopt);

    net::HttpRequest req;
    req.method = "POST";
    req.url = base + "/v1/messages";
    req.body = "{}";
    auto answer = net::ai_client().send(req);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ai::classify_ai_error(claude, ai::http_call_error(*answer)),
              "claude-haiku-4-5 is very busy right now. Try again in a moment, or pick another model in Settings › AI assistant.");

    req.url = base + "/slow";
    req.total_timeout = std::chrono::milliseconds(100);
    auto slow = net::ai_client().send(req);
    ASSERT_FALSE(slow);
    const auto timeout = ai::network_call_error(slow.error());
    ASSERT_TRUE(std::holds_alternative<ai::AiCallError::Network>(timeout.value));
    EXPECT_TRUE(std::get<ai::AiCallError::Network>(timeout.value).timeout);
    EXPECT_EQ(ai::classify_ai_error(claude, timeout), en("ai.err.timeout"));

    // Nothing listens on the port of a stopped server.
    int port = 0;
    {
        test::LoopbackServer gone;
        gone.start();
        port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
    }
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
    req.total_timeout.reset();
    auto refused = net::ai_client().send(req);
    ASSERT_FALSE(refused);
    const auto down = ai::network_call_error(refused.error());
    EXPECT_FALSE(std::get<ai::AiCallError::Network>(down.value).timeout);
    EXPECT_FALSE(std::get<ai::AiCallError::Network>(down.value).text.empty());
    const auto ollama = ai::make_ai_target(*ai::provider_by_id("ollama"), "http://127.0.0.1:" + std::to_string(port),
                                           std::nullopt, "qwen3");
    EXPECT_EQ(ai::classify_ai_error(ollama, down),
              en("ai.err.localDown", {{"name", "Ollama"}, {"url", "http://127.0.0.1:" + std::to_string(port)}}));
}
