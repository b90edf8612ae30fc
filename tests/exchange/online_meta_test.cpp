/*
 * Covers the online catalogue search and the step that applies a chosen hit to a book. The first
 * tests call the pure functions that build the query and parse answers. The others run commands
 * against FakeCatalogue, a loopback server whose answers a test changes through plain fields
 * before each call, and then compare the book's row, its cached cover and the number of requests.
 * Applying is all or nothing where the cover or the tags fail, while a work record that cannot be
 * read just leaves the description as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/commands.h"
#include "support/loopback_server.h"
#include "app/dispatcher.h"
#include "app/errors.h"
#include "app/i18n.h"
#include "library/cover_cache.h"
#include "core/core.h"
#include "core/settings.h"
#include "exchange/online_meta.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(OnlineMeta, QueryStringIsFormEncoded) {
    // Outer blanks are trimmed and inner spaces become "+", so a real plus has to be written as
    // %2B. Other characters are encoded byte by byte in UTF-8: the one Korean syllable gives three
    // escapes. A blank query still yields "q=".
    const std::pair<std::string, std::string> cases[] = {
        {"Le Petit Prince", "q=Le+Petit+Prince"},
        {"  a&b=c#d+e  ", "q=a%26b%3Dc%23d%2Be"},
        {"한", "q=%ED%95%9C"},
        {" \t ", "q="},
    };
    for (const auto& [query, q] : cases)
        EXPECT_EQ(exchange::ol_search_query(query),
                  q + "&limit=12&fields=key%2Ctitle%2Cauthor_name%2Cfirst_publish_year%2Ccover_i%2Csubject");
}

TEST(OnlineMeta, AnswersBecomeHits) {
    // The first record holds more than is kept: three authors are cut to two and ten subjects to
    // six, and the unknown "extra" is skipped. The blank after the closing brace is allowed,
    // unlike the stray text in the refused bodies below.
    const std::string full = R"({"numFound":1,"docs":[{"key":"/works/OL1W","title":"T","author_name":["A","B","C"],
        "first_publish_year":1954,"cover_i":12345,"subject":["1","2","3","4","5","6","7","8","9","10"],"extra":{"x":[1]}},
        {"key":"/works/OL2W","title":"U","author_name":["A"],"cover_i":null},
        {"key":"/works/OL3W","title":"V","author_name":[]}]} )";
    auto hits = exchange::ol_hits_from_body(full, "https://covers.example");
    ASSERT_TRUE(hits);
    // Compared as text, so the order of the keys is pinned along with the values. Absent fields
    // come out as null, or as an empty list for subjects.
    EXPECT_EQ(hits->dump(),
              R"([{"key":"/works/OL1W","title":"T","author":"A, B","year":1954,"coverUrl":"https://covers.example/b/id/12345-L.jpg","subjects":["1","2","3","4","5","6"]},)"
              R"({"key":"/works/OL2W","title":"U","author":"A","year":null,"coverUrl":null,"subjects":[]},)"
              R"({"key":"/works/OL3W","title":"V","author":null,"year":null,"coverUrl":null,"subjects":[]}])");

    // A body without "docs" means no hits and not an error. A refusal would print "null" here
    // because of the default value, so it cannot pass for the empty list.
    for (const char* empty : {"{}", R"({"docs":[]})", R"({"docs":[],"q":"x"})"})
        EXPECT_EQ(exchange::ol_hits_from_body(empty, "c").value_or(ordered_json()).dump(), "[]") << empty;

    // One bad record refuses the whole answer. The year must be an integer, so 1954.0 fails; the
    // cover number is too large for 64 bits; and author_name may be absent but not null, unlike
    // cover_i above. Repeated keys are refused both in a record and at the top level.
    for (const char* bad : {
             R"({"docs":[{"key":"/works/a"}]})",                                  // no title
             R"({"docs":[{"key":"/works/a","title":"T","first_publish_year":1954.0}]})",
             R"({"docs":[{"key":"/works/a","title":"T","cover_i":99999999999999999999}]})",
             R"({"docs":[{"key":"/works/a","title":"T","author_name":null}]})",
             R"({"docs":[{"key":"/works/a","title":"T","subject":"x"}]})",
             R"({"docs":[{"key":"/works/a","title":"T","title":"U"}]})",
             R"({"docs":[],"docs":[]})",
             R"({"docs":null})",
             R"({"docs":[]} x)",
             R"([])",
             "<html>busy</html>",
         })
        EXPECT_FALSE(exchange::ol_hits_from_body(bad, "c")) << bad;
}

TEST(OnlineMeta, SubjectsAreCleanedIntoTags) {
    // Runs of white space, including the ideographic space U+3000, become one blank, and the ends
    // are trimmed. Just leading "#" signs are dropped, so "x#y" stays. A lone "#" leaves an empty
    // string.
    const std::pair<std::string, std::string> cases[] = {
        {"  Science   Fiction ", "Science Fiction"}, {"##Sci-Fi", "Sci-Fi"}, {"# Fantasy", "Fantasy"},
        {"#", ""}, {"", ""}, {"a\t\u3000b\nc", "a b c"}, {"x#y", "x#y"},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(exchange::clean_tag(raw), want) << raw;
}

TEST(OnlineMeta, WorkRecordDescriptions) {
    // The description can be a string or an object with a string under "value". Every other shape
    // here, even a body that is not JSON, gives no description and does not throw.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"description":"Plain"})", "Plain"},
        {R"({"description":{"type":"/type/text","value":"Typed"}})", "Typed"},
        {R"({"description":{"value":3}})", std::nullopt},
        {R"({"title":"x"})", std::nullopt},
        {R"("text")", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(exchange::work_description(body), want) << body;
}

namespace {

// A catalogue and a cover service on loopback, with one book in the library.
struct FakeCatalogue : test::TestCore {
    std::string last_target, last_agent;
    // Counted by all three handlers, on the server's side, so a test can show that no request of
    // any kind was made.
    std::atomic<int> requests{0};
    std::string search_body = R"({"docs":[{"key":"/works/OL7W","title":"Found","author_name":["Ann"],"cover_i":7,
        "subject":["Whales","#Sea"]}]})";
    int search_status = 200;
    std::string cover_body = test::make_picture(40, 60, 3, ".png");
    int cover_status = 200;
    std::string record_body = R"({"description":{"value":"From the record"}})";
    // Last, so that it stops (and its handlers end) before the answers above go.
    test::LoopbackServer http;

    FakeCatalogue() {
        http.server.Get("/search.json", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            last_target = req.target;
            last_agent = req.get_header_value("User-Agent");
            // Longer than the 200 ms limit that the time-out test passes, so the client gives up
            // first.
            if (req.get_param_value("q") == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(900));
            res.status = search_status;
            res.set_content(search_body, "application/json");
        });
        http.server.Get("/works/OL7W.json", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(record_body, "application/json");
        });
        // The 7 matches cover_i in search_body, so the address built from a search hit leads to
        // this handler.
        http.server.Get("/covers/b/id/7-L.jpg", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = cover_status;
            // Sent as image/jpeg whatever the body is. The default body is a PNG and is still
            // accepted, so the declared type does not decide what counts as a picture.
            res.set_content(cover_body, "image/jpeg");
        });
        http.start();
        // Points the app at this server through its settings, which are read at each call: a test
        // can change the origin later and the next search follows it.
        core->with_db([&](core::Database& db) {
            core::set_setting(db, exchange::k_catalogue_origin_key, http.url(""));
            // Ends in a slash, while the parser test passes an origin without one. Both have to
            // give an address with a single slash before "b/id".
            core::set_setting(db, exchange::k_cover_origin_key, http.url("/covers/"));
            test::insert_book(db, {.id = "b1", .path = "/p/b.epub", .title = "Old", .author = "Someone"});
            db.exec("UPDATE books SET title_chosung = 'old', description = 'Mine' WHERE id = 'b1'");
            db.exec("INSERT INTO book_tags (book_id, tag) VALUES ('b1', 'Whales')");
        });
    }
    std::string cover_url() const { return http.url("/covers/b/id/7-L.jpg"); }
    // The row by position: title, author, description, meta_locked and the sorted tags. Tests
    // compare it whole or pick the description as element 2.
    json book() {
        return core->with_db([](core::Database& db) {
            auto st = db.prepare("SELECT title, author, description, meta_locked, "
                                 "(SELECT group_concat(tag, '|') FROM (SELECT tag FROM book_tags WHERE book_id = 'b1' ORDER BY tag)) "
                                 "FROM books WHERE id = 'b1'");
            st.step();
            return json{st.text(0), st.text(1), st.opt_text(2).value_or(""), st.int64(3), st.opt_text(4).value_or("")};
        });
    }
    bool has_cover() { return std::filesystem::exists(library::cover_cache_path(*core, "b1")); }
};

// The book as the constructor leaves it, including meta_locked 0, so an apply that fails must not
// even set the lock.
const json k_untouched = {"Old", "Someone", "Mine", 0, "Whales"};

}  // namespace

TEST(OnlineMeta, SearchAgainstTheCatalogue) {
    FakeCatalogue fake;
    auto r = app::call_command(*fake.core, "lib_ol_search", {{"query", " Moby & Dick "}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fake.last_target, "/search.json?q=Moby+%26+Dick&limit=12&fields=key%2Ctitle%2Cauthor_name%2Cfirst_publish_year%2Ccover_i%2Csubject");
    EXPECT_TRUE(fake.last_agent.starts_with("OrvelReader/0.1 (+")) << fake.last_agent;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["coverUrl"], fake.cover_url());

    fake.search_body = R"({"numFound":0,"docs":[]})";
    EXPECT_EQ(app::call_command(*fake.core, "lib_ol_search", {{"query", "nothing"}}).value().dump(), "[]");

    // A record without a title, sent with status 200: the error is about decoding, not about HTTP.
    fake.search_body = R"({"docs":[{"key":"/works/a"}]})";
    auto malformed = app::call_command(*fake.core, "lib_ol_search", {{"query", "x"}});
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "error decoding response body");

    // The body is still the malformed one, so getting the status error shows that the status is
    // looked at before the body.
    fake.search_status = 503;
    auto failed = app::call_command(*fake.core, "lib_ol_search", {{"query", "x"}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("HTTP status server error (503")) << failed.error();

    EXPECT_FALSE(app::call_command(*fake.core, "lib_ol_search", json::object()));
    EXPECT_FALSE(app::call_command(*fake.core, "lib_ol_search", {{"query", 3}}));
}

TEST(OnlineMeta, SlowAndUnreachableCataloguesReadAsNetworkFailures) {
    FakeCatalogue fake;
    try {
        // Called directly and not as a command, since the time limit is passed as an argument
        // here. The Failure therefore carries the raw text, not the localized one.
        exchange::ol_search(*fake.core, "slow", {std::chrono::milliseconds(200)});
        FAIL() << "no time-out";
    } catch (const Failure& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("error sending request for url (")) << e.what();
        // The raw message goes on with an address, but it has to be localized like the bare
        // phrase, so the match is on how the text begins.
        EXPECT_EQ(app::localize_error(e.what()), app::localize_error("error sending request"));
    }
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused at once without waiting for a time-out.
    fake.core->with_db([](core::Database& db) { core::set_setting(db, exchange::k_catalogue_origin_key, "http://127.0.0.1:1"); });
    auto r = app::call_command(*fake.core, "lib_ol_search", {{"query", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::localize_error("error sending request"));
}

TEST(OnlineMeta, ApplyWritesTheChosenParts) {
    FakeCatalogue fake;
    test::EventCounter changed("library://changed");
    // A null author means leave it alone. Of the tags, "  Whales " is cleaned to the one the book
    // already has, "#Sea" becomes "Sea", and the last two clean to nothing and are dropped.
    json pick{{"key", "/works/OL7W"}, {"title", "Found"}, {"author", nullptr}, {"description", true},
              {"coverUrl", fake.cover_url()}, {"tags", {"  Whales ", "#Sea", "#", ""}}};
    auto r = app::call_command(*fake.core, "lib_ol_apply", {{"id", "b1"}, {"pick", pick}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fake.book(), (json{"Found", "Someone", "From the record", 1, "Sea|Whales"}));
    EXPECT_TRUE(fake.has_cover());
    // Title, description, cover and tags together raise a single change event.
    EXPECT_EQ(changed.count(), 1);
}

TEST(OnlineMeta, ApplySkipsWhatItMustNotFetch) {
    FakeCatalogue fake;
    // No description asked, a key that is no work, a cover elsewhere: no request at all.
    const json picks[] = {
        {{"key", "/works/OL7W"}, {"description", false}},
        {{"key", "/authors/OL7A"}, {"description", true}},
        {{"key", "/works/../x"}, {"description", true}},
        {{"key", "/works/OL7W"}, {"coverUrl", "https://elsewhere.example/b/id/7-L.jpg"}},
    };
    // None of these is an error: a part that may not be fetched is left out and the command still
    // succeeds.
    for (const auto& pick : picks) {
        auto r = app::call_command(*fake.core, "lib_ol_apply", {{"id", "b1"}, {"pick", pick}});
        ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(fake.requests.load(), 0);
    // The lock is 1 although no field changed, because an apply that succeeds sets it.
    EXPECT_EQ(fake.book(), (json{"Old", "Someone", "Mine", 1, "Whales"}));
    EXPECT_FALSE(fake.has_cover());

    // A work record that cannot be had keeps the description.
    fake.record_body = "<html>";
    ASSERT_TRUE(app::call_command(*fake.core, "lib_ol_apply", {{"id", "b1"}, {"pick", {{"key", "/works/OL7W"}, {"description", true}}}}));
    EXPECT_EQ(fake.book()[2], "Mine");
}

TEST(OnlineMeta, ApplyFailuresLeaveTheBookAlone) {
    FakeCatalogue fake;
    test::EventCounter changed("library://changed");
    // Asks for every part at once, so that anything written before the failure would show up in
    // the row or the cover cache.
    auto apply = [&](const std::string& id) {
        return app::call_command(*fake.core, "lib_ol_apply",
                                 {{"id", id},
                                  {"pick", {{"key", "/works/OL7W"}, {"title", "New"}, {"description", true},
                                            {"coverUrl", fake.cover_url()}, {"tags", {"Fresh"}}}}});
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
    };
    // The broken PNG starts with a correct signature, so looking at the first bytes is not enough
    // to refuse it. The oversize body is one byte above the limit and is no picture either; the
    // error about its size shows that this check comes first.
    const Case cases[] = {
        {"html page", "<html>Service busy</html>", 200, app::translate("cover.err.notImage")},
        {"broken png", std::string("\x89PNG\r\n\x1A\n", 8) + "garbage", 200, app::translate("cover.err.notImage")},
        {"oversize", std::string(exchange::k_cover_download_limit + 1, '\xFF'), 200, app::translate("cover.err.tooLarge")},
        {"missing", "gone", 404, "HTTP status client error (404"},
    };
    for (const auto& c : cases) {
        fake.cover_body = c.body;
        fake.cover_status = c.status;
        auto r = apply("b1");
        ASSERT_FALSE(r) << c.name;
        // Compared by its beginning because the HTTP error goes on after the status code.
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        EXPECT_EQ(fake.book(), k_untouched) << c.name;
        EXPECT_FALSE(fake.has_cover()) << c.name;
    }
    // A book that is not there: the tag cannot be stored, and nothing else is either.
    fake.cover_body = test::make_picture(4, 4);
    fake.cover_status = 200;
    EXPECT_FALSE(apply("ghost"));
    EXPECT_EQ(changed.count(), 0);

    // The key is required, and description and tags may be left out but not be null, unlike title
    // and author, where null means no change.
    for (const json& pick : {json{{"title", "x"}}, json{{"key", "/works/OL7W"}, {"description", nullptr}},
                             json{{"key", "/works/OL7W"}, {"tags", nullptr}}, json{{"key", "/works/OL7W"}, {"title", 3}},
                             json("x")})
        EXPECT_FALSE(app::call_command(*fake.core, "lib_ol_apply", {{"id", "b1"}, {"pick", pick}})) << pick.dump();
    EXPECT_EQ(fake.book(), k_untouched);
}
