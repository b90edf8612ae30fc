// Chapter summaries and the recap: the block of summaries, the cuts, and runs against the real
// model server and an OpenAI-shaped fake.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "ai/recap.h"
#include "ai/runs.h"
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
using namespace std::chrono_literals;

namespace {

using test::PdfBook;
using test::pages_of;

std::string chapter_text(int n) {
    return "Chapter " + std::to_string(n) + ": the rain kept falling on the harbour while the ferry waited.";
}

test::FakeAnswer completion(std::string_view text) { return test::chat_completion(text, 100, 10); }

std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_of(const std::vector<nlohmann::ordered_json>& events) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& e : events)
        if (e["kind"] == "progress") out.emplace_back(e["done"].get<std::uint64_t>(), e["total"].get<std::uint64_t>());
    return out;
}

std::int64_t summary_rows(core::Core& core) {
    return test::count(core, "SELECT COUNT(*) FROM ai_cache WHERE kind = 'chsum'");
}

}  // namespace

TEST(AiRecap, SummariesBlockKeepsTheNewestWithinTheBudget) {
    const std::vector<ai::ChapterText> chapters = {{"Dawn", ""}, {"", ""}, {"Dusk \u2014 late", ""}};
    const std::vector<ai::ChapterSummary> summaries = {{0, " first "}, {2, "third\n"}};
    const std::string both = "<chapter_summaries_so_far>\n\n## Chapter 1 \u2014 Dawn\nfirst\n"
                             "\n## Chapter 3 \u2014 Dusk \u2014 late\nthird\n</chapter_summaries_so_far>";
    EXPECT_EQ(ai::build_summaries_block(chapters, summaries, std::nullopt), both);
    // The newest entry alone is 34 characters: it stays even over the budget; the older one
    // comes in only when both fit (34 + 27).
    const std::string newest = "<chapter_summaries_so_far>\n\n## Chapter 3 \u2014 Dusk \u2014 late\nthird\n</chapter_summaries_so_far>";
    EXPECT_EQ(ai::build_summaries_block(chapters, summaries, 5), newest);
    EXPECT_EQ(ai::build_summaries_block(chapters, summaries, 60), newest);
    EXPECT_EQ(ai::build_summaries_block(chapters, summaries, 61), both);
    EXPECT_EQ(ai::build_summaries_block(chapters, {}, 100), "<chapter_summaries_so_far>\n</chapter_summaries_so_far>");
}

TEST(AiRecap, CutsCountCharacters) {
    EXPECT_EQ(ai::last_chars("h\u00e9llo w\u00f6rld", 5), "w\u00f6rld");
    EXPECT_EQ(ai::last_chars("\ud55c\uad6d\uc5b4", 2), "\uad6d\uc5b4");
    EXPECT_EQ(ai::last_chars("abc", 3), "abc");
    EXPECT_EQ(ai::last_chars("abc", 0), "");

    // Exactly the budget: whole. One more: 70 % from the start, the mark, 30 % from the end.
    std::string exact;
    for (int i = 0; i < 2000; ++i) exact += i < 1000 ? "\u00e4" : "b";
    EXPECT_EQ(ai::cut_chapter_text(exact, 2000), exact);
    const std::string over = exact + "z";
    const std::string cut = ai::cut_chapter_text(over, 2000);
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "\u00e4";
    expected += std::string(400, 'b') + "\n[\u2026]\n" + std::string(599, 'b') + "z";
    EXPECT_EQ(cut, expected);
}

TEST(AiRecap, RunsOnTheRealServerAndSummarisesEachChapterOnce) {
    auto server = test::LlamaServer::start();
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    test::KeyedCore c;
    test::StreamEvents events;
    PdfBook book(c.core, "novel");
    std::vector<std::string> chapters = {chapter_text(1), chapter_text(2), "Too short to summarise.", chapter_text(4),
                                         chapter_text(5)};
    const auto recap = [&](json upto, bool refresh = false) {
        json req{{"task", "summary"}, {"bookId", "novel"}, {"provider", "llamacpp"},
                 {"baseUrl", server->url() + "/v1"}, {"model", "tiny"}, {"pages", pages_of(chapters)},
                 {"refresh", refresh}};
        if (!upto.is_null()) req["upto"] = upto;
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        EXPECT_TRUE(events.wait_final(id, 120s));
        return events.of(id);
    };
    const auto answer_of = [](const std::vector<nlohmann::ordered_json>& run) {
        std::string text;
        for (const auto& e : run)
            if (e["kind"] == "delta") text += e["text"].get<std::string>();
        return text;
    };

    // Nothing read: no position at all.
    auto none = recap(nullptr);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0]["text"], app::translate("ai.err.nothingRead"));

    // In chapter 0: no summary call, no progress, the excerpt alone.
    auto first_chapter = recap({{"chapter", 0}, {"ratio", 0.5}});
    EXPECT_TRUE(progress_of(first_chapter).empty());
    EXPECT_EQ(answer_of(first_chapter), "Ok [[1]].");
    EXPECT_EQ(first_chapter.back()["kind"], "done");
    EXPECT_EQ(summary_rows(c.core), 0);

    // In chapter 4: chapters 0, 1 and 3 are summarised (2 is too short), one call at a time.
    auto later = recap({{"chapter", 4}, {"ratio", 0.5}});
    ASSERT_EQ(later.back()["kind"], "done") << json(later).dump();
    using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(progress_of(later), (P{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(answer_of(later), "Ok [[1]].");
    EXPECT_EQ(summary_rows(c.core), 3);
    EXPECT_EQ(ai::ai_cache_get(c.core, "novel", "chsum", "3", ai::content_hash(chapters[3] + std::string(9, '\n'))),
              "Ok [[1]].");

    // Again: every summary from the cache. A chapter beyond the last is the last.
    auto again = recap({{"chapter", 40}, {"ratio", 0.2}});
    EXPECT_TRUE(progress_of(again).empty());
    EXPECT_EQ(again.back()["kind"], "done");

    // An edited chapter is asked again, and only that one.
    chapters[1] = chapter_text(2) + " Then the ferry left without them.";
    auto edited = recap({{"chapter", 4}, {"ratio", 1}});
    EXPECT_EQ(progress_of(edited), (P{{0, 1}, {1, 1}}));
    EXPECT_EQ(summary_rows(c.core), 3);
    EXPECT_EQ(edited.back()["kind"], "done");

    // refresh asks for every one of them again.
    auto refreshed = recap({{"chapter", 4}, {"ratio", 1}}, true);
    EXPECT_EQ(progress_of(refreshed), (P{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(refreshed.back()["kind"], "done");
}

TEST(AiRecap, CancellingKeepsTheSummariesAlreadyMade) {
    test::KeyedCore c;
    test::StreamEvents events;
    test::FakeService service;
    PdfBook book(c.core, "novel");
    std::vector<std::string> chapters;
    for (int i = 1; i <= 7; ++i) chapters.push_back(chapter_text(i));
    // The first chapter call is answered; the others hang until the run gives them up.
    service.answer(completion("A ferry waits in the rain."));
    service.answer({.content_type = "application/json", .silent_after = true});
    const json req{{"task", "summary"}, {"bookId", "novel"}, {"provider", "compatible"}, {"baseUrl", service.base()},
                   {"model", "tiny"}, {"upto", {{"chapter", 6}, {"ratio", 0.5}}}, {"pages", pages_of(chapters)}};
    const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
    ASSERT_TRUE(events.wait_kind(id, "progress"));
    // Four calls at once for an online service: the first answered, then one more started.
    for (int i = 0; i < 3000 && service.count() < 5; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 3000 && summary_rows(c.core) < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(service.count(), 5u);
    test::call_ok(c.core, "ai_cancel", {{"id", id}});
    ASSERT_TRUE(events.wait_final(id));
    const auto run = events.of(id);
    EXPECT_EQ(run.back()["kind"], "error");
    EXPECT_EQ(run.back()["text"], "Cancelled.");
    EXPECT_EQ(run.back()["usage"]["input"], 100);
    using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(progress_of(run), (P{{0, 6}, {1, 6}}));
    EXPECT_EQ(summary_rows(c.core), 1);
    EXPECT_EQ(service.count(), 5u);

    // The next recap resumes with the five chapters still missing. A blank summary is not kept.
    test::FakeService second;
    for (int i = 0; i < 5; ++i) second.answer(completion("  \n"));
    second.answer({.body = "data: {\"choices\":[{\"delta\":{\"content\":\"So far.\"}}]}\n\ndata: [DONE]\n\n"});
    json next = req;
    next["baseUrl"] = second.base();
    const auto id2 = test::call_ok(c.core, "ai_run", {{"req", next}}).get<std::string>();
    ASSERT_TRUE(events.wait_final(id2));
    const auto resumed = events.of(id2);
    EXPECT_EQ(progress_of(resumed), (P{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    EXPECT_EQ(resumed.back()["kind"], "done") << json(resumed).dump();
    EXPECT_EQ(summary_rows(c.core), 1);
    // The recap was asked with the one summary there is.
    const std::string last = second.requests().back().body;
    EXPECT_NE(last.find("A ferry waits in the rain."), std::string::npos);
    EXPECT_NE(last.find("The reader has read up to the last sentence above. Tell them the story so far."),
              std::string::npos);
}

TEST(AiRecap, AFailedChapterCallEndsTheRecapAndKeepsTheEarlierSummaries) {
    test::KeyedCore c;
    test::StreamEvents events;
    test::FakeService service;
    PdfBook book(c.core, "novel");
    // A local server takes one chapter at a time: the first is answered, the second refused.
    service.answer(completion("The ferry waits."));
    service.answer({.status = 400, .body = R"({"error":{"message":"bad request","type":"invalid_request_error"}})"});
    const json req{{"task", "summary"}, {"bookId", "novel"}, {"provider", "llamacpp"}, {"baseUrl", service.base()},
                   {"model", "tiny"}, {"upto", {{"chapter", 3}, {"ratio", 0.5}}},
                   {"pages", pages_of({chapter_text(1), chapter_text(2), chapter_text(3), chapter_text(4)})}};
    const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
    ASSERT_TRUE(events.wait_final(id));
    const auto run = events.of(id);
    using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(progress_of(run), (P{{0, 3}, {1, 3}}));
    EXPECT_EQ(run.back()["kind"], "error");
    EXPECT_NE(run.back()["text"], "Cancelled.");
    EXPECT_FALSE(run.back()["text"].get<std::string>().empty());
    EXPECT_EQ(service.count(), 2u);
    EXPECT_EQ(ai::ai_cache_get(c.core, "novel", "chsum", "0", ai::content_hash(chapter_text(1) + std::string(9, '\n'))),
              "The ferry waits.");
    EXPECT_EQ(summary_rows(c.core), 1);
}
