/*
 * Sends plain HTTP requests to a llama server and checks the replies: the model list, whole and
 * streamed chat, the messages endpoint, schema-bound output and an oversized prompt. The tests
 * share one server through a static pointer that the fixture fills on demand, so they can run in
 * any order or alone. Most build a body with chat(), send it with post() and parse what comes
 * back. Answers are compared word for word, which works only with a model whose output is fixed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "support/ai_servers.h"

using namespace orvel;
using nlohmann::json;

namespace {

// One server for the suite: each start writes the model and loads it.
class LocalServer : public ::testing::Test {
protected:
    // Ends the server after the suite's last test instead of leaving it to static destruction.
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // Runs before each test but starts a server only while the pointer is null, so the first
        // test bears the cost. After a failed start, the next test tries again.
        if (!server_) server_ = test::LlamaServer::start();
        // A skip in SetUp keeps the test body from running, so the bodies use server_ without a
        // null check.
        if (!server_) GTEST_SKIP() << test::k_no_llama_server;
    }

    static net::HttpResponse post(const std::string& path, const json& body) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = server_->url() + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body.dump();
        request.total_timeout = std::chrono::seconds(60);
        auto response = net::ai_client().send(request);
        // ASSERT macros need a void function, so a transport failure is recorded here and an empty
        // response returned; callers check the status before parsing.
        EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().text);
        return response ? *response : net::HttpResponse{};
    }

    static json chat(const std::string& content) {
        return {{"model", "tiny"}, {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    }

    static std::unique_ptr<test::LlamaServer> server_;
};

std::unique_ptr<test::LlamaServer> LocalServer::server_;

TEST_F(LocalServer, ListsTheModelUnderItsAlias) {
    auto response = net::ai_client().get(server_->url() + "/v1/models");
    ASSERT_TRUE(response) << response.error().text;
    ASSERT_EQ(response->status, 200);
    std::vector<std::string> ids;
    const json body = json::parse(response->body);
    for (const auto& m : body.at("data")) ids.push_back(m.at("id"));
    // Comparing the whole list also catches an extra model.
    EXPECT_EQ(ids, std::vector<std::string>{"tiny"});
}

TEST_F(LocalServer, WholeChatAnswersWithUsage) {
    auto response = post("/v1/chat/completions", chat("Say something."));
    ASSERT_EQ(response.status, 200) << response.body;
    const json body = json::parse(response.body);
    EXPECT_EQ(body["choices"][0]["message"]["content"], "Ok [[1]].");
    EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
    EXPECT_GT(body["usage"]["prompt_tokens"].get<int>(), 0);
    EXPECT_GT(body["usage"]["completion_tokens"].get<int>(), 0);
}

TEST_F(LocalServer, StreamedChatSpellsTheSameAnswer) {
    json request = chat("Say something.");
    request["stream"] = true;
    request["stream_options"] = {{"include_usage", true}};
    auto response = post("/v1/chat/completions", request);
    ASSERT_EQ(response.status, 200) << response.body;
    std::string text;
    json usage;
    bool done = false;
    // post() returns once the stream has ended, so this checks the events' content, not their
    // timing.
    std::istringstream events(response.body);
    for (std::string line; std::getline(events, line);) {
        if (!line.starts_with("data: ")) continue;
        const std::string data = line.substr(6);
        // The end mark is not valid JSON and must be caught before the parse, which would throw.
        if (data == "[DONE]") {
            done = true;
            continue;
        }
        const json chunk = json::parse(data);
        // A chunk without choices loops zero times. Content may be absent or null in a delta, and
        // get would throw on null.
        for (const auto& choice : chunk.value("choices", json::array()))
            if (choice.contains("delta") && choice["delta"].contains("content") && choice["delta"]["content"].is_string())
                text += choice["delta"]["content"].get<std::string>();
        // A null usage must not overwrite one already received.
        if (chunk.contains("usage") && chunk["usage"].is_object()) usage = chunk["usage"];
    }
    EXPECT_EQ(text, "Ok [[1]].");
    EXPECT_TRUE(done);
    ASSERT_TRUE(usage.is_object()) << response.body;
    EXPECT_GT(usage["completion_tokens"].get<int>(), 0);
}

TEST_F(LocalServer, AnthropicMessagesAnswer) {
    auto response = post("/v1/messages", {{"model", "tiny"},
                                          {"max_tokens", 64},
                                          {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}});
    ASSERT_EQ(response.status, 200) << response.body;
    const json body = json::parse(response.body);
    EXPECT_EQ(body["content"][0]["type"], "text");
    EXPECT_EQ(body["content"][0]["text"], "Ok [[1]].");
    EXPECT_GT(body["usage"]["output_tokens"].get<int>(), 0);
}

TEST_F(LocalServer, SchemaAnswerIsTheShortestValidJson) {
    json request = chat("Translate two lines.");
    request["response_format"] = {
        {"type", "json_schema"},
        {"json_schema",
         {{"name", "lines"},
          {"schema",
           {{"type", "object"},
            {"properties", {{"lines", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
            {"required", {"lines"}}}}}}};
    auto response = post("/v1/chat/completions", request);
    ASSERT_EQ(response.status, 200) << response.body;
    // The content is a string holding JSON, so even its spacing must match.
    EXPECT_EQ(json::parse(response.body)["choices"][0]["message"]["content"], R"({"lines":[""]})");
}

TEST_F(LocalServer, PromptOverTheContextIsRefused) {
    // About a token per character: well past the 32768 of the context.
    auto response = post("/v1/chat/completions", chat(std::string(40'000, 'a')));
    EXPECT_EQ(response.status, 400) << response.body;
}

}  // namespace
