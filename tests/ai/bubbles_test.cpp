// Comic speech bubbles: the shaping of the model's reply, and runs against an Ollama-shaped
// server with a vision model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "ai/bubbles.h"
#include "ai/runs.h"
#include "app/i18n.h"
#include "support/ai_fakes.h"
#include "support/ai_stream_events.h"
#include "support/commands.h"
#include "support/keys.h"

using namespace orvel;
using nlohmann::json;

namespace {

constexpr const char* k_show_vision =
    R"({"capabilities":["completion","vision"],"model_info":{"gemma3.context_length":8192}})";
constexpr const char* k_show_text_only = R"({"capabilities":["completion"],"model_info":{"qwen3.context_length":8192}})";

test::FakeReply chat_reply(const std::string& content) {
    const json body{{"model", "gemma3"},
                    {"message", {{"role", "assistant"}, {"content", content}}},
                    {"done", true},
                    {"prompt_eval_count", 700},
                    {"eval_count", 40}};
    return test::FakeReply{.body = body.dump()};
}

struct ComicPage {
    test::KeyedCore c;
    test::StreamEvents events;
    test::AiFakes ollama;

    ComicPage() { ollama.route("POST", "/api/show", {test::FakeReply{.body = k_show_vision}}); }

    // Starts a bubbles run and waits for its end; answers the run's events.
    std::vector<nlohmann::ordered_json> run(json extra) {
        json req{{"task", "bubbles"}, {"bookId", "comic-1"}, {"provider", "ollama"}, {"baseUrl", ollama.url()},
                 {"model", "gemma3:4b"}, {"pageIndex", 3}, {"imageBase64", "iVBORw0KGgo="}};
        req.update(extra);
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        EXPECT_TRUE(events.wait_final(id));
        return events.of(id);
    }
    // The stored result of the page for that image, parsed; null when there is none.
    json row(const std::string& key, const std::string& image) {
        auto value = ai::ai_cache_get(c.core, "comic-1", "bubbles", key, ai::content_hash(image));
        return value ? json::parse(*value) : json();
    }
};

const json k_shaped = json::parse(
    R"({"bubbles":[{"h":0.5,"text":"やめろ","translation":"Stop","w":0,"x":1,"y":0.5}],"language":"ja"})");

}  // namespace

TEST(AiBubbles, ShapingKeepsBoxesInsideThePage) {
    struct Case {
        const char* reply;
        const char* shaped;  // null: no usable list
    } cases[] = {
        {R"({"language":"ja","bubbles":[{"text":"やめろ","translation":"Stop","x":1.2,"y":0.5,"w":0.3,"h":0.7}]})",
         R"({"bubbles":[{"h":0.5,"text":"やめろ","translation":"Stop","w":0,"x":1,"y":0.5}],"language":"ja"})"},
        // Integers count; a missing translation is the text; other members are left behind.
        {R"({"language":"ko","bubbles":[{"text":"안녕","x":0,"y":1,"w":1,"h":1,"extra":true}]})",
         R"({"bubbles":[{"h":0,"text":"안녕","translation":"안녕","w":1,"x":0,"y":1}],"language":"ko"})"},
        // A coordinate as a string, below 0, above 1.5 or missing drops the candidate alone.
        {R"({"language":"en","bubbles":[{"text":"a","x":"0.1","y":0,"w":0.1,"h":0.1},
                                         {"text":"b","x":-0.01,"y":0,"w":0.1,"h":0.1},
                                         {"text":"c","x":0,"y":1.51,"w":0.1,"h":0.1},
                                         {"text":"d","x":0,"y":0,"w":0.1},
                                         "e",
                                         {"text":7,"translation":"T","x":1.5,"y":0.25,"w":1.5,"h":0.25}]})",
         R"({"bubbles":[{"h":0.25,"text":"","translation":"T","w":0,"x":1,"y":0.25}],"language":"en"})"},
        // A bare array is the list; a language that is not text is empty.
        {R"([{"text":"x","translation":"y","x":0.1,"y":0.2,"w":0.3,"h":0.4}])",
         R"({"bubbles":[{"h":0.4,"text":"x","translation":"y","w":0.3,"x":0.1,"y":0.2}],"language":""})"},
        {R"({"language":5,"bubbles":[]})", R"({"bubbles":[],"language":""})"},
        {R"([])", R"({"bubbles":[],"language":""})"},
        // No list where one belongs, or nothing left of a list: no answer.
        {R"({"language":"ja"})", nullptr},
        {R"({"language":"ja","bubbles":{}})", nullptr},
        {R"("three bubbles")", nullptr},
        {R"(null)", nullptr},
        {R"({"bubbles":[{"text":"a","x":2,"y":0,"w":0,"h":0},"b"]})", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reply);
        const auto shaped = ai::shape_bubbles(json::parse(k.reply));
        if (!k.shaped) {
            EXPECT_FALSE(shaped) << shaped->dump();
            continue;
        }
        ASSERT_TRUE(shaped);
        EXPECT_EQ(*shaped, json::parse(k.shaped));
        for (const auto& b : (*shaped)["bubbles"]) {
            EXPECT_LE(b["x"].get<double>() + b["w"].get<double>(), 1.0);
            EXPECT_LE(b["y"].get<double>() + b["h"].get<double>(), 1.0);
        }
    }
}

TEST(AiBubbles, SchemaIsClosedAndCompact) {
    EXPECT_EQ(ai::bubbles_schema().dump(),
              R"({"additionalProperties":false,"properties":{"bubbles":{"items":{"additionalProperties":false,)"
              R"("properties":{"h":{"type":"number"},"text":{"type":"string"},"translation":{"type":"string"},)"
              R"("w":{"type":"number"},"x":{"type":"number"},"y":{"type":"number"}},)"
              R"("required":["text","translation","x","y","w","h"],"type":"object"},"type":"array"},)"
              R"("language":{"type":"string"}},"required":["language","bubbles"],"type":"object"})");
}

TEST(AiBubbles, AVisionModelAnswersOnceThenTheCacheServesEvenATextOnlyModel) {
    ComicPage page;
    page.ollama.route("POST", "/api/chat",
                      {chat_reply(R"({"language":"ja","bubbles":[{"text":"やめろ","translation":"Stop",)"
                                  R"("x":1.2,"y":0.5,"w":0.3,"h":0.7}]})")});
    auto first = page.run(json::object());
    ASSERT_EQ(first.size(), 2u) << json(first).dump();
    EXPECT_EQ(first[0]["kind"], "result");
    EXPECT_EQ(json(first[0]["data"]), k_shaped);
    EXPECT_FALSE(first[0].contains("cached"));
    EXPECT_EQ(first[1]["kind"], "done");
    EXPECT_EQ(first[1]["usage"]["input"], 700);
    EXPECT_EQ(first[1]["costUsd"], 0.0);
    EXPECT_EQ(page.row("3", "iVBORw0KGgo="), k_shaped);

    // The image went out as sent, with the default media type, under the schema.
    const auto sent = page.ollama.requests();
    const auto chat = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.path == "/api/chat"; });
    ASSERT_NE(chat, sent.end());
    const json body = json::parse(chat->body);
    EXPECT_EQ(body["format"], ai::bubbles_schema());
    EXPECT_EQ(body["messages"].back()["images"], json::array({"iVBORw0KGgo="}));

    // The same page and image: from the cache, without asking, although this model has no vision.
    page.ollama.route("POST", "/api/show", {test::FakeReply{.body = k_show_text_only}});
    auto again = page.run({{"model", "qwen3:8b"}});
    ASSERT_EQ(again.size(), 2u) << json(again).dump();
    EXPECT_EQ(again[0]["kind"], "result");
    EXPECT_EQ(json(again[0]["data"]), k_shaped);
    EXPECT_EQ(again[0]["cached"], true);
    EXPECT_EQ(again[1]["kind"], "done");
    EXPECT_EQ(again[1]["usage"]["input"], 0);
    EXPECT_EQ(page.ollama.count("/api/chat"), 1u);

    // Another image with that model: refused by name, nothing asked.
    auto refused = page.run({{"model", "qwen3:8b"}, {"imageBase64", "R0lGOD=="}});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["text"], app::translate_with("ai.err.noVisionModel", {{"model", "qwen3:8b"}}));
    EXPECT_EQ(page.ollama.count("/api/chat"), 1u);

    // refresh skips the lookup and replaces the row.
    page.ollama.route("POST", "/api/show", {test::FakeReply{.body = k_show_vision}});
    page.ollama.route("POST", "/api/chat", {chat_reply(R"([{"text":"a","x":0,"y":0,"w":0.5,"h":0.5}])")});
    auto refreshed = page.run({{"refresh", true}});
    ASSERT_EQ(refreshed.size(), 2u);
    EXPECT_FALSE(refreshed[0].contains("cached"));
    EXPECT_EQ(page.row("3", "iVBORw0KGgo="),
              json::parse(R"({"bubbles":[{"h":0.5,"text":"a","translation":"a","w":0.5,"x":0,"y":0}],"language":""})"));
}

TEST(AiBubbles, EmptyImagesUnreadableRowsAndUnusableReplies) {
    ComicPage page;
    page.ollama.route("POST", "/api/chat", {chat_reply(R"({"language":"en","bubbles":[]})")});
    // An empty image is accepted and hashed; no page index is page 0.
    auto empty = page.run({{"imageBase64", ""}, {"pageIndex", nullptr}, {"imageMime", "image/png"}});
    ASSERT_EQ(empty.size(), 2u) << json(empty).dump();
    EXPECT_EQ(json(empty[0]["data"]), json::parse(R"({"bubbles":[],"language":"en"})"));
    EXPECT_EQ(page.row("0", ""), json::parse(R"({"bubbles":[],"language":"en"})"));

    // A stored row that no longer parses is a miss: the model is asked and the row replaced.
    ai::ai_cache_put(page.c.core, "comic-1", "bubbles", "3", ai::content_hash("iVBORw0KGgo="), "{broken");
    auto repaired = page.run(json::object());
    ASSERT_EQ(repaired.size(), 2u) << json(repaired).dump();
    EXPECT_TRUE(repaired[0].contains("data"));
    EXPECT_FALSE(repaired[0].contains("cached"));
    EXPECT_EQ(page.row("3", "iVBORw0KGgo="), json::parse(R"({"bubbles":[],"language":"en"})"));

    // A reply without a bubble list fails the run and stores nothing.
    page.ollama.route("POST", "/api/chat", {chat_reply(R"({"language":"en","boxes":[1,2]})")});
    auto bad = page.run({{"pageIndex", 9}});
    ASSERT_EQ(bad.size(), 1u) << json(bad).dump();
    EXPECT_EQ(bad[0]["kind"], "error");
    EXPECT_EQ(bad[0]["text"], app::translate("ai.err.badResponse"));
    EXPECT_GT(bad[0]["usage"]["input"], 0);
    EXPECT_TRUE(page.row("9", "iVBORw0KGgo=").is_null());

    // Without the image at all: refused before anything is asked.
    const auto asked = page.ollama.count("/api/chat");
    json no_image{{"imageBase64", nullptr}};
    auto missing = page.run(no_image);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["text"], app::translate("ai.err.noImage"));
    EXPECT_EQ(page.ollama.count("/api/chat"), asked);
}
