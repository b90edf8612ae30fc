// Questions about the book: the searched chapters, the passage list, the prompt, and runs
// against the real model server.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ask.h"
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
using namespace std::chrono_literals;

namespace {

using test::PdfBook;
using test::pages_of;

// Callers end the sentence with a space, so the copies join as running text.
std::string repeat(std::string_view sentence, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += sentence;
    return out;
}

// Sums the requests booked for the model these tests use. COALESCE turns the NULL that SUM gives
// over no rows into 0, so the count can be read before the first run.
std::int64_t booked(core::Core& core) {
    return test::count(core, "SELECT COALESCE(SUM(requests), 0) FROM ai_usage WHERE model = ?",
                       ai::usage_model_key("llamacpp", "tiny"));
}

}  // namespace

TEST(AiAsk, SearchedChaptersStopAtTheReadingPosition) {
    // The second chapter has 4 characters in 5 bytes, so the expected length of 4 below shows that
    // characters are counted, not bytes.
    const std::vector<ai::ChapterText> chapters = {{"One", "aaaa"}, {"Two", "b\u00e9cd"}, {"Three", "cccc"}};
    struct Case {
        // Without a position nothing is cut and all chapters are searched.
        std::optional<ai::Upto> upto;
        // Overrides the position: {0, 0} with this set still yields all three chapters in full.
        bool whole;
        // Chapters after the position are absent, not empty. The chapter at the position stays
        // even when nothing of it is left, so {0, 0} gives one empty text.
        std::vector<std::string> texts;
    } cases[] = {
        {ai::Upto{1, 0.5}, false, {"aaaa", "b\u00e9"}},
        {ai::Upto{0, 0}, false, {""}},
        {ai::Upto{7, 0.25}, false, {"aaaa", "b\u00e9cd", "c"}},
        {std::nullopt, false, {"aaaa", "b\u00e9cd", "cccc"}},
        {ai::Upto{0, 0}, true, {"aaaa", "b\u00e9cd", "cccc"}},
    };
    for (const auto& c : cases) {
        // A chapter index past the end counts as the last chapter: {7, 0.25} keeps a quarter of
        // the 4 characters of "Three", which is "c".
        const auto searched = ai::searched_chapters(chapters, c.upto, c.whole);
        ASSERT_EQ(searched.size(), c.texts.size());
        for (std::size_t i = 0; i < searched.size(); ++i) {
            EXPECT_EQ(searched[i].text, c.texts[i]);
            EXPECT_EQ(searched[i].chapter, i);
            EXPECT_EQ(searched[i].title, chapters[i].title);
            // This is the length of the whole chapter, not of the cut text, so a passage's ratio
            // stays relative to the full chapter.
            EXPECT_EQ(searched[i].chapter_chars, 4u);
        }
    }
}

TEST(AiAsk, PassageListAndPromptNumberThePassagesInBookOrder) {
    const std::vector<ai::ChapterText> chapters = {{"Start", ""}, {"", ""}, {"The Storm", ""}};
    // The last two numbers give the ratio: 500 of 2000 is 0.25, and a length of 0 gives 0 instead
    // of a division by zero. Neither function sorts: chapter 2 stands before chapter 1 here and
    // stays there, so the caller must pass book order.
    const std::vector<ai::Passage> chosen = {{" Tom ran. ", 0, 0, 10}, {"He hid.", 2, 500, 2000}, {"x", 1, 0, 0}};
    // The list keeps the passage text as it is, spaces included, and counts chapters from 0. The
    // prompt below trims the text and counts chapters from 1, while the passage numbers agree in
    // both.
    EXPECT_EQ(ai::passage_refs(chosen, chapters),
              json::parse(R"({"passages":[{"n":1,"chapter":0,"ratio":0.0,"title":"Start","text":" Tom ran. "},
                                          {"n":2,"chapter":2,"ratio":0.25,"title":"The Storm","text":"He hid."},
                                          {"n":3,"chapter":1,"ratio":0,"title":"","text":"x"}]})"));

    // Six earlier turns: the last four, oldest first, each answer cut to its last 1200 characters.
    std::vector<ai::QaTurn> history;
    for (int i = 1; i <= 6; ++i) history.push_back({" q" + std::to_string(i) + " ", "a" + std::to_string(i)});
    // The answer has 2002 characters, and its last 1200 are 1198 times y, a space and a line feed.
    // The cut comes before the trim, so 1198 remain in the prompt; trimming first would leave
    // 1200.
    history[5].a = std::string(800, 'x') + std::string(1200, 'y') + " \n";
    const std::string prompt = ai::ask_prompt(chosen, chapters, history, "  Where is Tom? ", false);
    EXPECT_EQ(prompt, "<relevant_passages>\n"
                      "\n[[1]] (Chapter 1 \u2014 Start)\nTom ran.\n"
                      "\n[[2]] (Chapter 3 \u2014 The Storm)\nHe hid.\n"
                      "\n[[3]] (Chapter 2 \u2014 )\nx\n"
                      "</relevant_passages>\n"
                      "\n<previous_conversation>\n"
                      "Reader: q3\nAssistant: a3\nReader: q4\nAssistant: a4\nReader: q5\nAssistant: a5\n"
                      "Reader: q6\nAssistant: " +
                          std::string(1198, 'y') +
                          "\n</previous_conversation>\n"
                          "\nAll passages come from parts the reader has already read.\n\nQuestion: Where is Tom?");

    // With no passages the enclosing tags remain, but with no history the whole conversation block
    // is left out. The last argument swaps the closing note for the one that allows spoilers.
    const std::string spoilers = ai::ask_prompt({}, chapters, {}, "Who wins?", true);
    EXPECT_EQ(spoilers, "<relevant_passages>\n</relevant_passages>\n\nThe reader enabled 'search the whole book', so "
                        "passages after the reading position may be included. Only in this case are spoilers "
                        "allowed.\n\nQuestion: Who wins?");
}

TEST(AiAsk, KeywordPrompt) {
    // Excerpt and question are in different languages on purpose: the keywords must come back in
    // the language of the excerpt to match anything in the book.
    EXPECT_EQ(ai::keyword_prompt("Tom ran.", "톰은 어디?"),
              "<book_excerpt>\nTom ran.\n</book_excerpt>\n\nQuestion from the reader: 톰은 어디?\n\nWrite 5-12 search "
              "keywords in the book's language (character names exactly as the book spells them, key nouns and verbs, "
              "likely phrases) that would find the passages answering this question. Reply with the keywords only, "
              "separated by spaces.");
}

// Needs a local model server and is skipped without one. It checks the order of events, the number
// of requests booked and the passages, but not the wording of the answer, which a real model may
// vary.
TEST(AiAsk, AnswersOnTheRealServerWithTheKeywordPassOnlyAcrossScripts) {
    auto server = test::LlamaServer::start();
    if (!server) GTEST_SKIP() << test::k_no_llama_server;
    test::KeyedCore c;
    test::StreamEvents events;
    PdfBook english(c.core, "english");
    PdfBook korean(c.core, "korean");
    // The lighthouse sentence sits between 70 filler sentences, so the search has to rank passages
    // to find it. The last chapter names Tom too, but lies after the reading position used below.
    const std::vector<std::string> english_chapters = {
        repeat("Tom walked to the harbour. The ferry was late. ", 30),
        repeat("The storm broke over the town. ", 40) + "Tom hid in the lighthouse with the keeper. " +
            repeat("Rain fell all night. ", 30),
        repeat("Later, Tom found the treasure in the cellar. ", 20)};
    const std::vector<std::string> korean_chapters = {repeat("민수는 항구로 걸어갔다. 배가 늦었다. ", 30),
                                                      repeat("폭풍이 마을을 덮쳤다. 민수는 등대에 숨었다. ", 30)};
    // The books are PDFs, so their text travels in the request as pages.
    const auto ask = [&](const std::string& book, const std::vector<std::string>& chapters, const std::string& question,
                         json upto) {
        const json req{{"task", "ask"}, {"bookId", book}, {"provider", "llamacpp"}, {"baseUrl", server->url() + "/v1"},
                       {"model", "tiny"}, {"question", question}, {"pages", pages_of(chapters)}, {"upto", upto}};
        const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
        // A fatal ASSERT cannot be used here, because it returns nothing and this lambda has to
        // return the events.
        EXPECT_TRUE(events.wait_final(id, 120s));
        return events.of(id);
    };

    struct Case {
        const char* book;
        const std::vector<std::string>* chapters;
        std::string question;
        // Requests the run must book: 1 for the answer alone, 2 when a keyword pass goes first
        // because question and book use different scripts.
        std::int64_t calls;
    } cases[] = {
        {"english", &english_chapters, "Where did Tom hide during the storm?", 1},
        {"english", &english_chapters, "톰은 폭풍 동안 어디에 숨었나요?", 2},
        {"korean", &korean_chapters, "민수는 어디에 숨었나요?", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.question);
        // Usage adds up over the cases, so each one is measured as a difference.
        const auto before = booked(c.core);
        const auto run = ask(k.book, *k.chapters, k.question, {{"chapter", 1}, {"ratio", 1}});
        ASSERT_GE(run.size(), 3u) << json(run).dump();
        EXPECT_EQ(run.front()["kind"], "result");
        EXPECT_EQ(run[1]["kind"], "delta");
        EXPECT_EQ(run.back()["kind"], "done");
        EXPECT_EQ(booked(c.core) - before, k.calls);

        // The passages: numbered from 1 in book order, none from after the reading position.
        const auto& passages = run.front()["data"]["passages"];
        ASSERT_FALSE(passages.empty());
        std::uint64_t n = 0, chapter = 0;
        double ratio = -1;
        for (const auto& p : passages) {
            // The counter moves on here, so the check for n == 1 below means the first passage.
            EXPECT_EQ(p["n"], ++n);
            EXPECT_LE(p["chapter"].get<std::uint64_t>(), 1u);
            // The ratio only has to rise within a chapter: chapter 0 at 0.9 followed by chapter 1
            // at 0.1 is in order. Equal positions fail, so no passage may appear twice.
            const bool later = p["chapter"] > chapter || (p["chapter"] == chapter && p["ratio"] > ratio);
            EXPECT_TRUE(later || n == 1) << passages.dump();
            chapter = p["chapter"].get<std::uint64_t>();
            ratio = p["ratio"].get<double>();
        }
    }

    // The English question finds the lighthouse passage of chapter 1, and nothing of chapter 2.
    const auto found = ask("english", english_chapters, "Where did Tom hide during the storm?", {{"chapter", 1}, {"ratio", 1}});
    bool lighthouse = false;
    for (const auto& p : found.front()["data"]["passages"])
        lighthouse |= p["text"].get<std::string>().find("lighthouse") != std::string::npos;
    EXPECT_TRUE(lighthouse);

    // At the very beginning there is nothing to search: an empty list, and the model is still asked.
    const auto nothing = ask("english", english_chapters, "Who is Tom?", {{"chapter", 0}, {"ratio", 0}});
    ASSERT_FALSE(nothing.empty());
    // The id differs from run to run, so it is copied from the event itself. Comparing the whole
    // object also rules out extra members.
    EXPECT_EQ(json(nothing.front()), json::parse(R"({"id":")" + nothing.front()["id"].get<std::string>() +
                                                  R"(","kind":"result","data":{"passages":[]}})"));
    EXPECT_EQ(nothing.back()["kind"], "done");
}

TEST(AiAsk, CancellingDuringTheKeywordPassEndsWithTheCancelMessage) {
    test::KeyedCore c;
    test::StreamEvents events;
    test::FakeService service;
    PdfBook book(c.core, "english");
    // The reply must not complete, or the keyword pass could be over before the cancel arrives.
    service.answer({.content_type = "application/json", .silent_after = true});
    const json req{{"task", "ask"}, {"bookId", "english"}, {"provider", "compatible"}, {"baseUrl", service.base()},
                   {"model", "tiny"}, {"question", "톰은 어디에 숨었나요?"},
                   {"pages", pages_of({repeat("Tom hid in the lighthouse. ", 10)})}};
    const auto id = test::call_ok(c.core, "ai_run", {{"req", req}}).get<std::string>();
    // Waits up to 15 seconds for the keyword request. Cancelling before it has arrived would test
    // a run that had not yet reached that pass.
    for (int i = 0; i < 3000 && service.count() < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(service.count(), 1u);
    test::call_ok(c.core, "ai_cancel", {{"id", id}});
    ASSERT_TRUE(events.wait_final(id));
    const auto run = events.of(id);
    // The passage list is still sent although its keyword pass was cut off. The error then takes
    // the place of the done event, and there is no answer text.
    ASSERT_EQ(run.size(), 2u) << json(run).dump();
    EXPECT_EQ(run[0]["kind"], "result");
    EXPECT_EQ(run[1]["kind"], "error");
    EXPECT_EQ(run[1]["text"], "Cancelled.");
    // The keyword request carried the book's opening and the question.
    const std::string sent = service.requests().front().body;
    // The body is JSON text, so the line feed appears in it as a backslash and an n.
    EXPECT_NE(sent.find("<book_excerpt>\\nTom hid in the lighthouse."), std::string::npos) << sent;
    // This phrase is not in the text of keyword_prompt, so it shows that separate instructions
    // went along with the prompt.
    EXPECT_NE(sent.find("search keywords for a book written in another language"), std::string::npos);
}
