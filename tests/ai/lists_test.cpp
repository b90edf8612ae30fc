#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ai/key_store.h"
#include "ai/providers/errors.h"
#include "ai/providers/lists.h"
#include "app/i18n.h"
#include "support/ai_fakes.h"
#include "support/ai_servers.h"
#include "support/commands.h"
#include "support/keys.h"

using namespace orvel;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AiFakes;
using test::fixture_reply;

namespace {

ai::AiTarget target_at(const std::string& base, std::string_view provider, std::optional<std::string> key = "key-1234") {
    return ai::AiTarget{base, "-", std::move(key), std::nullopt, std::nullopt, *ai::provider_by_id(provider)};
}

std::vector<std::string> ids(const std::vector<ai::ModelInfo>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

const ai::ModelInfo& by_id(const std::vector<ai::ModelInfo>& models, std::string_view id) {
    for (const auto& m : models)
        if (m.id == id) return m;
    throw std::runtime_error("no model " + std::string(id));
}

std::vector<std::string> suggested(std::string_view provider) {
    std::vector<std::string> out;
    for (auto s : ai::provider_by_id(provider)->suggested) out.emplace_back(s);
    return out;
}

// A loopback port where nothing listens: connections are refused at once.
std::string dead_address() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

TEST(ModelLists, EachProtocolKeepsItsChatModelsSortedOnce) {
    test::LocaleScope en("en");
    struct Case {
        std::string provider, suffix, path, fixture, query;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        // Only chat models, named as the service sends them; a model listed twice comes once.
        {"openai", "/v1", "/v1/models", "openai-models.json", "",
         {"chatgpt-4o-latest", "gpt-4.1", "o3-mini", "o4-mini"}},
        // Other OpenAI-style services drop only embedding models; upper case sorts first.
        {"openrouter", "/api/v1", "/api/v1/models", "openrouter-models.json", "",
         {"Anthropic/claude-sonnet-4.5", "meta-llama/llama-3.3-70b-instruct", "openai/gpt-4.1"}},
        {"anthropic", "", "/v1/models", "anthropic-models.json", "limit=100",
         {"claude-haiku-4-5-20251001", "claude-sonnet-4-5-20250929"}},
        {"gemini", "", "/v1beta/models", "gemini-models.json", "pageSize=1000",
         {"gemini-3.1-pro-preview", "gemini-3.5-flash-lite"}},
        {"ollama", "", "/api/tags", "ollama-tags.json", "", {"gemma3:4b", "llama3.2:latest", "qwen3:8b"}},
    };
    for (const auto& c : cases) {
        AiFakes fakes;
        fakes.route("GET", c.path, {fixture_reply(c.fixture)});
        const auto target = target_at(fakes.url() + c.suffix, c.provider);
        auto r = ai::list_provider_models(target, 5s);
        ASSERT_TRUE(r) << c.provider << ": " << r.error();
        EXPECT_EQ(ids(*r), c.ids) << c.provider;
        ASSERT_EQ(fakes.requests().size(), 1u);
        EXPECT_EQ(fakes.requests()[0].query, c.query) << c.provider;
        if (c.provider == "anthropic") {
            EXPECT_EQ(fakes.requests()[0].header("x-api-key"), "key-1234");
            for (const auto& m : *r) {
                EXPECT_EQ(m.vision, true);
                EXPECT_FALSE(m.context);
            }
            EXPECT_EQ(by_id(*r, "claude-haiku-4-5-20251001").label, "Claude Haiku 4.5");
        }
        if (c.provider == "openrouter") {
            const auto& gpt = by_id(*r, "openai/gpt-4.1");
            EXPECT_EQ(gpt.context, 1047576u);
            EXPECT_EQ(gpt.vision, true);
            EXPECT_EQ(gpt.label, "OpenAI: GPT-4.1");
            // A null context_length is present, so the top provider's is not read.
            const auto& llama = by_id(*r, "meta-llama/llama-3.3-70b-instruct");
            EXPECT_FALSE(llama.context);
            EXPECT_EQ(llama.vision, false);
            EXPECT_EQ(by_id(*r, "Anthropic/claude-sonnet-4.5").label, "Anthropic/claude-sonnet-4.5");
        }
        if (c.provider == "gemini") {
            EXPECT_EQ(by_id(*r, "gemini-3.5-flash-lite").context, 1048576u);
            EXPECT_EQ(by_id(*r, "gemini-3.5-flash-lite").label, "Gemini 3.5 Flash-Lite");
        }
        if (c.provider == "ollama") {
            EXPECT_EQ(by_id(*r, "llama3.2:latest").label, "llama3.2:latest \u00B7 3.2B");
            EXPECT_EQ(by_id(*r, "qwen3:8b").label, "qwen3:8b");
            EXPECT_EQ(by_id(*r, "gemma3:4b").label, "gemma3:4b");
        }
    }
}

TEST(ModelLists, WrittenAsCompactRecordsWithoutMissingKeys) {
    const auto& ollama = *ai::provider_by_id("ollama");
    const auto info = ai::make_model_info(ollama, "llama3.2", std::string(""), 8192u, false);
    EXPECT_EQ(ai::model_info_to_json({info}).dump(),
              R"([{"id":"llama3.2","label":"llama3.2","context":8192,"vision":false,"price":{"input":0.0,"output":0.0,"cacheRead":0.0}}])");
    const auto& openrouter = *ai::provider_by_id("openrouter");
    const auto unknown = ai::make_model_info(openrouter, "someone/unknown-model");
    EXPECT_EQ(ai::model_info_to_json({unknown}).dump(),
              R"([{"id":"someone/unknown-model","label":"someone/unknown-model","vision":false}])");
    const std::vector<ai::LocalServer> servers{{"ollama", "Ollama", "http://127.0.0.1:11434", {}}};
    EXPECT_EQ(ai::local_servers_json(servers).dump(),
              R"([{"provider":"ollama","name":"Ollama","baseUrl":"http://127.0.0.1:11434","models":[]}])");
}

TEST(ModelLists, OddRepliesGiveTheSuggestedModels) {
    test::LocaleScope en("en");
    // No listing at all: no request, no address needed.
    auto perplexity = ai::list_provider_models(target_at("", "perplexity"), 5s);
    ASSERT_TRUE(perplexity);
    EXPECT_EQ(ids(*perplexity), suggested("perplexity"));

    for (const char* body : {R"({"object":"list","data":[]})", "[]", R"({"object":"list"})", R"({"data":{"id":"x"}})"}) {
        AiFakes fakes;
        fakes.route("GET", "/v1/models", {test::FakeReply{.body = body}});
        auto openai = ai::list_provider_models(target_at(fakes.url() + "/v1", "openai"), 5s);
        ASSERT_TRUE(openai);
        EXPECT_EQ(ids(*openai), suggested("openai")) << body;
        auto lmstudio = ai::list_provider_models(target_at(fakes.url() + "/v1", "lmstudio", std::nullopt), 5s);
        ASSERT_TRUE(lmstudio);
        EXPECT_TRUE(lmstudio->empty()) << body;
    }
}

TEST(ModelLists, FailuresAreTheUsersSentences) {
    test::LocaleScope en("en");
    AiFakes fakes;
    fakes.route("GET", "/wrong/models", {fixture_reply("gemini-not-found.json", 404)});
    fakes.route("GET", "/html/models", {test::FakeReply{.body = "<html>captive portal</html>", .content_type = "text/html"}});
    fakes.route("GET", "/slow/models", {test::FakeReply{.body = "{}", .delay = 60s}});
    fakes.route("GET", "/api/tags", {fixture_reply("ollama-tags.json")});

    const auto wrong = target_at(fakes.url() + "/wrong", "openrouter");
    auto r = ai::list_provider_models(wrong, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::translate_with("ai.err.modelNotFound", {{"model", "-"}}));

    auto html = ai::list_provider_models(target_at(fakes.url() + "/html", "openrouter"), 5s);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), app::translate_with("ai.err.failed", {{"message", "error decoding response body"}}));

    auto slow = ai::list_provider_models(target_at(fakes.url() + "/slow", "vllm", std::nullopt), 200ms);
    ASSERT_FALSE(slow);
    const std::string down = app::translate_with("ai.err.localDown", {{"name", "vLLM"}, {"url", fakes.url() + "/slow"}});
    EXPECT_EQ(slow.error(), down);

    const std::string dead = dead_address();
    auto refused = ai::list_provider_models(target_at(dead, "ollama", std::nullopt), 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), app::translate_with("ai.err.localDown", {{"name", "Ollama"}, {"url", dead}}));

    EXPECT_EQ(ai::list_provider_models(target_at("", "compatible"), 5s).error(), app::translate("ai.err.noBaseUrl"));
    // A key is never sent in the clear to another computer.
    EXPECT_FALSE(ai::list_provider_models(target_at("http://192.168.1.20:1234/v1", "compatible"), 5s));
}

TEST(ModelLists, TheProbeReportsTheServersThatAnswerInTime) {
    AiFakes fakes;
    fakes.route("GET", "/api/tags", {fixture_reply("ollama-tags.json")});
    fakes.route("GET", "/empty/v1/models", {test::FakeReply{.body = R"({"object":"list","data":[]})"}});
    fakes.route("GET", "/slow/v1/models", {test::FakeReply{.body = "{}", .delay = 60s}});
    fakes.route("GET", "/broken/v1/models", {test::FakeReply{.status = 500, .body = "{}"}});
    const std::vector<ai::AiTarget> targets{
        target_at(fakes.url(), "ollama", std::nullopt),
        target_at(dead_address(), "lmstudio", std::nullopt),
        target_at(fakes.url() + "/slow/v1", "llamacpp", std::nullopt),
        target_at(fakes.url() + "/broken/v1", "vllm", std::nullopt),
        target_at(fakes.url() + "/empty/v1", "jan", std::nullopt),
    };
    const auto found = ai::probe_local_targets(targets, 300ms);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].provider, "ollama");
    EXPECT_EQ(found[0].name, "Ollama");
    EXPECT_EQ(found[0].baseUrl, fakes.url());
    EXPECT_EQ(ids(found[0].models), (std::vector<std::string>{"gemma3:4b", "llama3.2:latest", "qwen3:8b"}));
    EXPECT_EQ(found[1].provider, "jan");
    EXPECT_TRUE(found[1].models.empty());
}

TEST(ModelLists, CommandsResolveTheTargetAndTestTheKey) {
    test::KeyedCore c;
    AiFakes fakes;
    fakes.route("GET", "/api/tags", {test::FakeReply{.body = R"({"models":[{"name":"tiny","details":{"family":"llama"}}]})"}});
    fakes.route("GET", "/nothing/models", {test::FakeReply{.body = R"({"data":[]})"}});

    EXPECT_EQ(test::call_err(c.core, "ai_list_models", {{"provider", "openai"}}),
              app::translate_with("ai.err.noKeyFor", {{"provider", "OpenAI ChatGPT"}}));
    EXPECT_EQ(test::call_err(c.core, "ai_list_models", {{"provider", "compatible"}}), app::translate("ai.err.noBaseUrl"));
    EXPECT_FALSE(test::call(c.core, "ai_list_models", json::object()));
    EXPECT_EQ(fakes.requests().size(), 0u);

    const json listed = test::call_json(c.core, "ai_list_models", {{"provider", "ollama"}, {"baseUrl", fakes.url()}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "tiny");

    EXPECT_EQ(test::call_json(c.core, "ai_test_key", {{"provider", "ollama"}, {"baseUrl", fakes.url()}}),
              "Connected \u00B7 Models found: 1");
    ASSERT_TRUE(ai::store_provider_key(c.core, "compatible", "sk-local"));
    EXPECT_EQ(test::call_json(c.core, "ai_test_key", {{"provider", "compatible"}, {"baseUrl", fakes.url() + "/nothing"}}),
              "Connected \u00B7 Models found: 0");
    EXPECT_EQ(fakes.requests().back().header("Authorization"), "Bearer sk-local");
    EXPECT_TRUE(test::call_json(c.core, "ai_probe_local").is_array());
}

TEST(ModelLists, TheKeyTestFindsTheRealServersModel) {
    auto server = test::LlamaServer::start();
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    test::KeyedCore c;
    EXPECT_EQ(test::call_json(c.core, "ai_test_key", {{"provider", "llamacpp"}, {"baseUrl", server->url() + "/v1"}}),
              "Connected \u00B7 Models found: 1");
    const json listed = test::call_json(c.core, "ai_list_models", {{"provider", "llamacpp"}, {"baseUrl", server->url() + "/v1"}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "tiny");
    EXPECT_EQ(listed[0]["price"]["input"], 0.0);
}
