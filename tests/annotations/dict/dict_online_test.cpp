/*
 * Tests online definitions and translations against a loopback HTTP server, so no real service is
 * contacted. FakeServices records each request and hands it to an answer function that the test
 * sets beforehand. The helpers define and translate turn results and exceptions into an Outcome,
 * which lets tables of cases compare success, value and error text alike. The pure text functions
 * are tested first without a server, then the two requests, and finally the commands that read the
 * service addresses from the settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "core/core.h"
#include "core/settings.h"
#include "annotations/dict/online.h"
#include "net/http.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace dict = orvel::annotations::dict;

namespace {

// The fake services: every request is recorded; answers come from the handler set per test.
struct FakeServices {
    test::LoopbackServer srv;
    // Guards the two lists below: the handler fills them on a server thread while the test counts
    // requests on its own.
    std::mutex mu;
    std::vector<std::string> paths;             // path and raw query as received
    std::vector<std::pair<std::string, std::string>> queries;  // q, langpair
    // Must be set before the first request, since calling an empty std::function throws. The
    // handler calls it on a server thread, so a counter that it shares with the test has to be
    // atomic.
    std::function<void(const httplib::Request&, httplib::Response&)> answer;

    FakeServices() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The inner block releases the lock before the answer is made, so a slow answer
                // does not hold up requests().
                std::lock_guard lock(mu);
                paths.push_back(req.target);
                // These are the decoded values. A definition request has neither parameter, and an
                // absent one is stored as an empty string, so paths and queries keep the same
                // length.
                queries.emplace_back(req.get_param_value("q"), req.get_param_value("langpair"));
            }
            answer(req, res);
        };
        // The pattern matches any path, so a wrongly built address is recorded and shows up in a
        // comparison instead of ending in the server's own 404.
        srv.server.Get(R"(/.*)", handler);
        srv.start();
    }
    std::string base() const { return srv.url(""); }
    std::size_t requests() {
        std::lock_guard lock(mu);
        return paths.size();
    }
};

// The error of a ReplyText is kept as it is, and that of a Failure gets the prefix "logged: ", so
// a test can tell which of the two was thrown.
struct Outcome {
    bool ok = false;
    ordered_json value;
    std::string error;
};

Outcome define(const net::HttpClient& client, const std::string& base, const std::string& word) {
    try {
        // No body becomes JSON null and an empty body becomes an empty string, which keeps an
        // unknown word apart from an empty answer.
        auto body = dict::define_online(client, base, word);
        return {true, body ? ordered_json(*body) : ordered_json(nullptr), ""};
    } catch (const app::ReplyText& e) {
        return {false, nullptr, e.what()};
    } catch (const Failure& e) {
        return {false, nullptr, std::string("logged: ") + e.what()};
    }
}

Outcome translate(const net::HttpClient& client, const std::string& base, const std::string& text,
                  const std::string& to) {
    try {
        // translate_text has no "nothing found" result: it either gives the JSON object or throws.
        return {true, dict::translate_text(client, base, text, to), ""};
    } catch (const app::ReplyText& e) {
        return {false, nullptr, e.what()};
    } catch (const Failure& e) {
        return {false, nullptr, std::string("logged: ") + e.what()};
    }
}

// Builds a reply in the shape the translation service uses. The status is a json value and not an
// int, so that a case can also pass it as text, such as "403".
std::string mm(const std::string& text, const json& status = 200) {
    return json{{"responseData", {{"translatedText", text}}}, {"responseStatus", status}}.dump();
}

std::string chars(std::size_t n, char c = 'a') { return std::string(n, c); }

}  // namespace

TEST(DictOnline, LanguageGuessTargetAndChunks) {
    struct Guess {
        std::string text, lang;
    };
    // The script with the most weight wins, but not by plain counting: two Hangul among five Han
    // is Chinese, while three among five is already Korean. Two Hangul against two kana is Korean,
    // one against two Japanese. Three Latin letters against three Cyrillic give English, two
    // against three Russian. Text without letters counts as English.
    for (const auto& g : std::vector<Guess>{
             {"hello", "en"},
             {"안녕하세요", "ko"},
             {"학교 学校学校学", "zh-CN"},    // 2 Hangul, 5 Han
             {"학교에 学校学校学", "ko"},     // 3 Hangul, 5 Han
             {"ひらがな and 漢字", "ja"},
             {"한국 カナ", "ko"},
             {"한 カナ", "ja"},
             {"中文文本", "zh-CN"},
             {"Привет mir", "ru"},
             {"ab где", "ru"},
             {"abc где", "en"},
             {"1234 !?", "en"},
         })
        EXPECT_EQ(dict::guess_text_language(g.text), g.lang) << g.text;

    struct Target {
        std::string from, to, want;
    };
    // A target equal to the source would translate nothing, so English is turned to Korean and the
    // others to English. Plain "zh" counts as the same language as "zh-CN", but "zh-TW" does not.
    // A target that is kept is passed on as written, as with "EN".
    for (const auto& t : std::vector<Target>{{"en", "en", "ko"}, {"ko", "ko", "en"}, {"ja", "ja", "en"},
                                             {"zh-CN", "zh-TW", "zh-TW"}, {"zh-CN", "zh", "en"}, {"en", "de", "de"},
                                             {"ko", "EN", "EN"}})
        EXPECT_EQ(dict::translation_target(t.from, t.to), t.want) << t.from << "->" << t.to;

    struct Split {
        std::string name, text;
        std::vector<std::size_t> sizes;  // bytes of each chunk
    };
    const std::string sentence = chars(99) + ".";  // 100 characters, ends a piece
    std::string five_sentences;
    for (int i = 0; i < 5; ++i) five_sentences += sentence;
    // The limit is 450 characters, while the sizes are bytes: 449 letters and the three-byte full
    // stop are 450 characters but 452 bytes. Four sentences of 100 fit in the first chunk; a fifth
    // would make 500, so it starts the next one. An exclamation mark ends no piece, so 451
    // characters are simply cut at 450.
    const std::vector<Split> cases = {
        {"one long run is cut at 450", chars(451), {450, 1}},
        {"pieces that fit are never split", five_sentences, {400, 100}},
        {"a chunk closes before the piece that would reach 451", chars(449) + " " + chars(2), {450, 2}},
        {"trailing white space is dropped only when alone", chars(10) + " \n", {12}},
        {"ideographic full stop ends a piece", chars(449) + "\u3002" + "b", {452, 1}},
        {"exclamation marks do not", chars(449) + "!b", {450, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> sizes;
        for (const auto& chunk : dict::split_translate_chunks(c.text)) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
    // Decimal and hexadecimal references are both decoded. An unknown name and a lone ampersand
    // stay as they are, and a surrogate such as D800, which is no character by itself, becomes
    // U+FFFD.
    EXPECT_EQ(dict::decode_service_entities("it&#39;s &amp; &lt;b&gt; &#x263A; &bogus; &#xD800; &"),
              "it's & <b> \u263A &bogus; \uFFFD &");
}

// Only a 404 means "no such word" and gives null without an error; the other failing statuses give
// "http" and the number.
TEST(DictOnline, DefinitionAnswersAndFailures) {
    FakeServices fake;
    const net::HttpClient client({"test", 2s, 5s, std::nullopt});
    struct Case {
        std::string name, word;
        int status;
        std::string body, content_type;
        Outcome want;
        std::string path;  // expected request target; empty: no request
    };
    // The word is trimmed and then encoded byte by byte, so "é" becomes %C3%A9 and even the
    // hyphen, dot and tilde are escaped. A body in a declared character set arrives as UTF-8: the
    // single byte E9 becomes "é". A blank word is answered with null without asking the service.
    const std::vector<Case> cases = {
        {"found", "Apple", 200, R"({"en":[]})", "application/json", {true, R"({"en":[]})", ""},
         "/api/rest_v1/page/definition/Apple?redirect=true"},
        {"space and hyphen are encoded", " well-known word ", 200, "{}", "application/json", {true, "{}", ""},
         "/api/rest_v1/page/definition/well%2Dknown%20word?redirect=true"},
        {"every non-alphanumeric byte is encoded", "a.b_c~é", 200, "{}", "application/json", {true, "{}", ""},
         "/api/rest_v1/page/definition/a%2Eb%5Fc%7E%C3%A9?redirect=true"},
        {"unknown word", "zzz", 404, "not found", "text/plain", {true, nullptr, ""},
         "/api/rest_v1/page/definition/zzz?redirect=true"},
        {"server error", "x", 503, "", "text/plain", {false, nullptr, "http 503"},
         "/api/rest_v1/page/definition/x?redirect=true"},
        {"redirect status without a target", "x", 302, "", "text/plain", {false, nullptr, "http 302"},
         "/api/rest_v1/page/definition/x?redirect=true"},
        {"declared character set", "x", 200, "caf\xe9", "text/plain; charset=ISO-8859-1", {true, "café", ""},
         "/api/rest_v1/page/definition/x?redirect=true"},
        {"empty body", "x", 200, "", "application/json", {true, "", ""},
         "/api/rest_v1/page/definition/x?redirect=true"},
        {"blank word", " \t ", 200, "", "text/plain", {true, nullptr, ""}, ""},
    };
    for (const auto& c : cases) {
        // The requests pile up over all cases, so each case compares with the count from before
        // it.
        const std::size_t before = fake.requests();
        // Captures the current case by reference. That holds because the request is over before
        // the loop moves on and sets a new function.
        fake.answer = [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.content_type);
        };
        const Outcome got = define(client, fake.base(), c.word);
        EXPECT_EQ(got.ok, c.want.ok) << c.name << ": " << got.error;
        EXPECT_EQ(got.value, c.want.value) << c.name;
        EXPECT_EQ(got.error, c.want.error) << c.name;
        if (c.path.empty()) {
            EXPECT_EQ(fake.requests(), before) << c.name;
        } else {
            // Exactly one more request: the failing statuses must not lead to a second try. It has
            // to be an ASSERT, because back() needs an entry.
            ASSERT_EQ(fake.requests(), before + 1) << c.name;
            EXPECT_EQ(fake.paths.back(), c.path) << c.name;
        }
    }
}

TEST(DictOnline, TranslationAnswersAndFailures) {
    FakeServices fake;
    const net::HttpClient client({"test", 2s, 5s, std::nullopt});
    struct Case {
        std::string name, text, to;
        int status;
        std::string body;
        Outcome want;
    };
    // The expected reply names the source language as guessed and the target as actually used, so
    // a request for English into English also gives this value.
    const ordered_json en_ko = {{"text", "안녕"}, {"from", "en"}, {"to", "ko"}};
    // A numeric status in the body decides: 429 there turns the translated text into the error
    // message, while 200 there makes up for an HTTP 500. A missing status or one given as text is
    // ignored. A reply without a string as its translated text, or one that is no JSON, is a "bad
    // response", and blank input gives "empty".
    const std::vector<Case> cases = {
        {"success", "  hello  ", "ko", 200, mm("안녕"), {true, en_ko, ""}},
        {"English into English goes to Korean", "hello", "en", 200, mm("안녕"), {true, en_ko, ""}},
        {"service error in the body", "hello", "ko", 429, mm("QUOTA EXCEEDED", 429), {false, nullptr, "QUOTA EXCEEDED"}},
        {"the body's status wins over HTTP's", "hello", "ko", 500, mm("안녕", 200), {true, en_ko, ""}},
        {"a status given as text is not examined", "hello", "ko", 200, mm("안녕", "403"), {true, en_ko, ""}},
        {"a missing status is not examined", "hello", "ko", 200,
         json{{"responseData", {{"translatedText", "안녕"}}}}.dump(), {true, en_ko, ""}},
        {"entities are decoded", "hello", "ko", 200, mm("it&#39;s &amp; more"),
         {true, {{"text", "it's & more"}, {"from", "en"}, {"to", "ko"}}, ""}},
        {"malformed JSON", "hello", "ko", 200, "{\"responseData\":", {false, nullptr, "bad response"}},
        {"no translated text", "hello", "ko", 200, R"({"responseData":{}})", {false, nullptr, "bad response"}},
        {"translated text not a string", "hello", "ko", 200, R"({"responseData":{"translatedText":5}})",
         {false, nullptr, "bad response"}},
        {"empty answer", "hello", "ko", 200, "", {false, nullptr, "bad response"}},
        {"blank text", " \n ", "ko", 200, mm("x"), {false, nullptr, "empty"}},
    };
    for (const auto& c : cases) {
        fake.answer = [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        };
        const Outcome got = translate(client, fake.base(), c.text, c.to);
        EXPECT_EQ(got.ok, c.want.ok) << c.name << ": " << got.error;
        EXPECT_EQ(got.value, c.want.value) << c.name;
        EXPECT_EQ(got.error, c.want.error) << c.name;
    }
    ASSERT_FALSE(fake.queries.empty());
    // The first case was "  hello  ", so this also shows that the text is trimmed before it is
    // sent.
    EXPECT_EQ(fake.queries.front(), std::make_pair(std::string("hello"), std::string("en|ko")));
    // The recorded path is still encoded, so the bar between the two languages appears as %7C.
    EXPECT_NE(fake.paths.front().find("/get?q=hello&langpair=en%7Cko"), std::string::npos) << fake.paths.front();
}

// Text beyond the tenth chunk is not sent, and the answers are joined with single spaces in the
// order of the chunks.
TEST(DictOnline, LongTextsAreTranslatedChunkByChunkUpToTen) {
    FakeServices fake;
    const net::HttpClient client({"test", 2s, 5s, std::nullopt});
    // Atomic because the handler counts on a server thread and the test reads and resets the
    // number.
    std::atomic<int> n{0};
    fake.answer = [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(mm("t" + std::to_string(++n)), "application/json");
    };
    std::string text;
    // Each sentence has 442 characters with its full stop and space. Two would make 884, over the
    // limit of 450, so the twelve sentences become twelve chunks, each with its own letter.
    for (int i = 0; i < 12; ++i) text += chars(440, static_cast<char>('a' + i)) + ". ";
    const Outcome got = translate(client, fake.base(), text, "de");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value["text"], "t1 t2 t3 t4 t5 t6 t7 t8 t9 t10");
    EXPECT_EQ(got.value["to"], "de");
    ASSERT_EQ(fake.queries.size(), 10u);
    EXPECT_EQ(fake.queries[0].first, chars(440, 'a') + ". ");
    // The tenth letter is j, so the chunks went out in order and the k and l sentences were left
    // out.
    EXPECT_EQ(fake.queries[9].first, chars(440, 'j') + ". ");
    EXPECT_EQ(fake.queries[9].second, "en|de");

    // A failing chunk ends the translation; earlier chunks are dropped.
    n = 0;
    fake.answer = [&](const httplib::Request&, httplib::Response& res) {
        // The first chunk gets a good answer and the second one no JSON at all.
        if (++n == 2) res.set_content("oops", "text/plain");
        else res.set_content(mm("ok"), "application/json");
    };
    EXPECT_EQ(translate(client, fake.base(), text, "de").error, "bad response");
    // The ten chunks are not all tried: nothing is sent after the one that failed.
    EXPECT_EQ(n.load(), 2);
}

TEST(DictOnline, UnreachableOrSlowServicesAreOffline) {
    FakeServices fake;
    fake.answer = [](const httplib::Request&, httplib::Response& res) {
        // Longer than the client's limit of 200 ms, though shorter than its 1 s, so it is the
        // shorter limit that runs out.
        std::this_thread::sleep_for(900ms);
        res.set_content(mm("late"), "application/json");
    };
    const net::HttpClient quick({"test", 1s, 200ms, std::nullopt});
    EXPECT_EQ(define(quick, fake.base(), "x").error, "network");
    EXPECT_EQ(translate(quick, fake.base(), "hello", "ko").error, "network");

    // A port nobody listens on.
    std::string closed;
    {
        // Starting a server and letting it go at the end of the block gives an address whose port
        // was just in use and is now closed.
        test::LoopbackServer gone;
        gone.server.Get("/", [](const httplib::Request&, httplib::Response&) {});
        gone.start();
        closed = gone.url("");
    }
    EXPECT_EQ(define(quick, closed, "x").error, "network");
    EXPECT_EQ(translate(quick, closed, "hello", "ko").error, "network");
    // An address that is no URL at all is our fault, not the network's: it is logged.
    EXPECT_EQ(define(quick, "not a url", "x").error.rfind("logged: ", 0), 0u);
    EXPECT_EQ(translate(quick, "ftp://example.invalid", "hello", "ko").error.rfind("logged: ", 0), 0u);
}

// Runs the two commands from end to end, from the stored setting to the reply.
TEST(DictOnline, CommandsReadTheirServiceAddressesFromSettings) {
    FakeServices fake;
    test::TestCore tc;
    // The two settings have different paths, so the handler can tell the services apart. One ends
    // in a slash and the other has a path of its own, which must be kept in front of "/get".
    tc.core->with_db([&](core::Database& db) {
        core::set_setting(db, dict::k_definition_base_key, fake.base() + "/");
        core::set_setting(db, dict::k_translate_base_key, fake.base() + "/mm");
    });
    fake.answer = [](const httplib::Request& req, httplib::Response& res) {
        // The translation path is tested first. For definitions the word at the end of the path
        // picks the answer, and words without a special ending get the good one.
        if (req.path.starts_with("/mm/get")) res.set_content(mm("bonjour"), "application/json");
        else if (req.path.ends_with("/missing")) res.status = 404;
        else if (req.path.ends_with("/broken")) res.status = 500;
        else res.set_content(R"({"en":[{"partOfSpeech":"Noun"}]})", "application/json");
    };
    auto r = app::call_command(*tc.core, "annot_define_online", {{"word", "hello"}});
    ASSERT_TRUE(r) << r.error();
    // The reply is the service's body as one string, not parsed into an object.
    EXPECT_EQ(*r, R"({"en":[{"partOfSpeech":"Noun"}]})");
    r = app::call_command(*tc.core, "annot_define_online", {{"word", "missing"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // The short texts reach the interface as they are, untranslated.
    EXPECT_EQ(app::call_command(*tc.core, "annot_define_online", {{"word", "broken"}}).error(), "http 500");
    EXPECT_EQ(app::call_command(*tc.core, "annot_translate", {{"text", "  "}, {"to", "ko"}}).error(), "empty");
    r = app::call_command(*tc.core, "annot_translate", {{"text", "hello"}, {"to", "fr"}});
    ASSERT_TRUE(r) << r.error();
    // Comparing the dumped text also fixes the order of the members: text, from, to.
    EXPECT_EQ(r->dump(), R"({"text":"bonjour","from":"en","to":"fr"})");
    // Leaving out an argument is refused with a message that names it.
    EXPECT_NE(app::call_command(*tc.core, "annot_translate", {{"text", "x"}}).error().find("invalid args `to`"),
              std::string::npos);
}
