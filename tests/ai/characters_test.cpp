// The character list: the normaliser, the schema, the cache key and hash, and runs against the
// real model server and an OpenAI-shaped fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "ai/book_text.h"
#include "ai/characters.h"
#include "ai/runs.h"
#include "ai/usage.h"
#include "app/i18n.h"
#include "fake_service.h"
#include "pdf_book.h"
#include "support/ai_servers.h"
#include "support/ai_stream_events.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/keys.h"

using namespace orvel;
using nlohmann::json;

namespace {

using test::PdfBook;
using test::pages_of;

std::vector<std::string> twelve_chapters() {
    std::vector<std::string> chapters(12, "Short.");
    chapters[3] = "Ann met Bo at the station, and the two of them went to the old house by the sea.";
    chapters[11] = "Ann opened the door. Bo followed her inside, carrying the lamp and the letters.";
    return chapters;
}

std::int64_t booked(core::Core& core, const std::string& model_key) {
    return test::count(core, "SELECT COALESCE(SUM(requests), 0) FROM ai_usage WHERE model = ?", model_key);
}

test::FakeAnswer completion(std::string_view text) { return test::chat_completion(text, 300, 20); }

}  // namespace

TEST(AiCharacters, NormaliserKeepsTheStoredShape) {
    struct Case {
        const char* reply;
        const char* list;  // null: no usable list
    } cases[] = {
        {R"([{"name": " Ann ", "desc": "a nurse", "relations": [{"name": "Bo", "type": "sister"}]}])",
         R"({"characters":[{"aliases":[],"description":"a nurse","name":"Ann","relations":[{"relation":"sister","to":"Bo"}]}]})"},
        // Empty or missing names drop the character; a relation whose `to` is no text is dropped
        // and does not fall back to `name`; a non-text description does not fall back to `desc`.
        {R"({"characters":[{"name":""},{"desc":"x"},{"name":"Cy","description":5,"desc":"d",
             "aliases":["C", 3, " Cee "],"relations":[{"to":4,"name":"Ann"},{"to":"Ann","relation":7},"x"]}]})",
         R"({"characters":[{"aliases":["C"," Cee "],"description":"","name":"Cy","relations":[{"relation":"","to":"Ann"}]}]})"},
        // Without `characters`, the first array member in key order.
        {R"({"zeta":[{"name":"Z"}],"people":[{"name":"P"}],"count":2})",
         R"({"characters":[{"aliases":[],"description":"","name":"P","relations":[]}]})"},
        {R"({"characters":[]})", R"({"characters":[]})"},
        {R"([])", R"({"characters":[]})"},
        // No list where one belongs, or a list of which nothing is left.
        {R"({"characters":{}})", nullptr},
        {R"({"characters":"none yet"})", nullptr},
        {R"({"count":0})", nullptr},
        {R"("Ann and Bo")", nullptr},
        {R"([{"name":"  "},{"name":3},"Ann"])", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reply);
        const auto list = ai::list_characters(json::parse(k.reply));
        if (!k.list) {
            EXPECT_FALSE(list) << list->dump();
            continue;
        }
        ASSERT_TRUE(list);
        EXPECT_EQ(list->dump(), k.list);
    }
}

TEST(AiCharacters, SchemaKeyAndHash) {
    EXPECT_EQ(ai::characters_schema().dump(),
              R"({"additionalProperties":false,"properties":{"characters":{"items":{"additionalProperties":false,)"
              R"("properties":{"aliases":{"items":{"type":"string"},"type":"array"},"description":{"type":"string"},)"
              R"("name":{"type":"string"},"relations":{"items":{"additionalProperties":false,"properties":)"
              R"({"relation":{"type":"string"},"to":{"type":"string"}},"required":["relation","to"],"type":"object"},)"
              R"("type":"array"}},"required":["aliases","description","name","relations"],"type":"object"},)"
              R"("type":"array"}},"required":["characters"],"type":"object"})");
    EXPECT_EQ(ai::characters_key(11, 0.55), "11:5");
    EXPECT_EQ(ai::characters_key(3, 1.0), "3:10");
    EXPECT_EQ(ai::characters_key(3, 7.0), "3:10");
    EXPECT_EQ(ai::characters_key(0, -0.4), "0:0");
    EXPECT_EQ(ai::characters_hash(12, 4567), ai::content_hash("124567"));
}

TEST(AiCharacters, TheRealServersEmptyListIsCachedPerPosition) {
    auto server = test::LlamaServer::start();
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    test::KeyedCore c;
    test::StreamEvents events;
    PdfBook book(c.core, "novel");
    const auto chapters = twelve_chapters();
    const std::string key = ai::usage_model_key("llamacpp", "tiny");
    const auto run = [&](double ratio) {
        const json req{{"task", "characters"}, {"bookId", "novel"}, {"provider", "llamacpp"},
                       {"baseUrl", server->url() + "/v1"}, {"model", "tiny"},
                       {"upto", {{"chapter", 99}, {"ratio", ratio}}}, {"pages", pages_of(chapters)}};
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        EXPECT_TRUE(events.wait_final(id, std::chrono::seconds(120)));
        return events.of(id);
    };

    // Chapter 99 of twelve is the last one; only chapter 3 is long enough for a summary.
    auto first = run(0.55);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back()["kind"], "done") << json(first).dump();
    std::vector<std::string> kinds;
    for (const auto& e : first) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"progress", "progress", "result", "done"}));
    EXPECT_EQ(json(first[2]["data"]), json::parse(R"({"characters":[]})"));
    EXPECT_FALSE(first[2].contains("cached"));
    const std::string read = ai::text_upto_ratio(chapters[11] + std::string(9, '\n'), 0.55);
    EXPECT_EQ(ai::ai_cache_get(c.core, "novel", "chars", "11:5", ai::characters_hash(12, read.size())),
              R"({"characters":[]})");
    const auto calls = booked(c.core, key);
    EXPECT_EQ(calls, 2);  // the summary of chapter 3 and the list

    // The same position: from the cache, nothing asked.
    auto again = run(0.55);
    ASSERT_EQ(again.size(), 2u) << json(again).dump();
    EXPECT_EQ(again[0]["cached"], true);
    EXPECT_EQ(json(again[0]["data"]), json::parse(R"({"characters":[]})"));
    EXPECT_EQ(booked(c.core, key), calls);

    // Further in the same tenth: the key matches, the text read does not; asked and replaced.
    auto later = run(0.59);
    ASSERT_EQ(later.back()["kind"], "done");
    EXPECT_FALSE(later[0].contains("cached"));
    EXPECT_EQ(booked(c.core, key), calls + 1);
    EXPECT_EQ(test::count(c.core, "SELECT COUNT(*) FROM ai_cache WHERE kind = 'chars'"), 1);
}

TEST(AiCharacters, UnusableRepliesFailAndStoreNothing) {
    test::KeyedCore c;
    test::StreamEvents events;
    test::FakeService service;
    PdfBook book(c.core, "novel");
    const auto run = [&](json extra = json::object()) {
        json req{{"task", "characters"}, {"bookId", "novel"}, {"provider", "compatible"}, {"baseUrl", service.base()},
                 {"model", "tiny"}, {"upto", {{"chapter", 0}, {"ratio", 1}}},
                 {"pages", pages_of({"Ann opened the door and Bo came in."})}};
        req.update(extra);
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        EXPECT_TRUE(events.wait_final(id));
        return events.of(id);
    };
    for (const char* reply : {R"({"characters":{}})", R"([{"name":""}])"}) {
        SCOPED_TRACE(reply);
        service.answer(completion(reply));
        auto events_of_run = run();
        ASSERT_EQ(events_of_run.size(), 1u) << json(events_of_run).dump();
        EXPECT_EQ(events_of_run[0]["kind"], "error");
        EXPECT_EQ(events_of_run[0]["text"], app::translate("ai.err.badResponse"));
        EXPECT_EQ(events_of_run[0]["usage"]["input"], 300);
        EXPECT_EQ(test::count(c.core, "SELECT COUNT(*) FROM ai_cache"), 0);
    }

    // A usable reply is normalised, stored and sent; a stored row that no longer parses is
    // asked again and replaced.
    service.answer(completion(R"([{"name": " Ann ", "desc": "a nurse", "relations": [{"name": "Bo", "type": "sister"}]}])"));
    const char* stored =
        R"({"characters":[{"aliases":[],"description":"a nurse","name":"Ann","relations":[{"relation":"sister","to":"Bo"}]}]})";
    auto good = run();
    ASSERT_EQ(good.size(), 2u) << json(good).dump();
    EXPECT_EQ(json(good[0]["data"]).dump(), stored);
    test::exec(c.core, "UPDATE ai_cache SET value = '{\"characters\":[' WHERE kind = 'chars'");
    auto repaired = run();
    ASSERT_EQ(repaired.size(), 2u) << json(repaired).dump();
    EXPECT_FALSE(repaired[0].contains("cached"));
    EXPECT_EQ(test::first_row(test::query_rows(c.core, "SELECT value FROM ai_cache WHERE kind = 'chars'"))[0], stored);

    // What was asked: the excerpt of the current chapter under the schema, in the answer language.
    const json body = json::parse(service.requests().back().body);
    const std::string user = body["messages"].back()["content"];
    EXPECT_EQ(user.rfind("<current_chapter title=\"", 0), 0u) << user;
    EXPECT_NE(user.find("Ann opened the door and Bo came in."), std::string::npos);
    EXPECT_TRUE(user.ends_with("</current_chapter>\n\nList the characters who have appeared so far. Write the JSON "
                               "text fields in English."))
        << user;
}
