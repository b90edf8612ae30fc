/*
 * Checks the wiki search command and the functions beneath it against a loopback copy of the
 * wiki's API. A search makes up to two requests, one for matching titles and one describing those
 * titles, and the rows are built from the second answer. The fake API files each request under its
 * kind, so tests can check both the parameters sent and the rows returned. Its records and answers
 * are shared with the server's thread under one mutex, which a test must not hold while a search
 * is running. The last test parses header text without a server.
 */
#include "web/wiki_search.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "core/settings.h"
#include "support/commands.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "web/origins.h"
#include "web/wiki_download.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
    return test::read_file(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/discover" / name);
}

// A missing parameter reads as "(absent)", which keeps it apart from one sent with an empty value,
// as srprop is.
std::string param(const httplib::Params& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? "(absent)" : it->second;
}

// The wiki's API: a search answer and a description answer, as the fixtures hold them.
struct WikiApi {
    test::LoopbackServer server;
    std::mutex mu;
    std::vector<httplib::Params> searches, descriptions;
    // Status and type apply to both kinds of request; each kind has a body of its own.
    int status = 200;
    std::string search_body = fixture("api_search.json");
    std::string pages_body = fixture("api_pages.json");
    std::string type = "application/json; charset=utf-8";

    WikiApi() {
        server.server.Get("/w/api.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // Both kinds arrive at the same path, and list=search is what tells them apart. Any
            // other request is recorded and answered as a description.
            const bool search = param(req.params, "list") == "search";
            (search ? searches : descriptions).push_back(req.params);
            res.status = status;
            res.set_content(search ? search_body : pages_body, type);
        });
        server.start();
    }
};

class WikiSearch : public ::testing::Test {
protected:
    test::TestCore tc;
    core::Core& core = *tc.core;
    WikiApi api;
    // The export origin is not overridden in the settings, so links in the rows must carry this
    // default. They are compared as text and not fetched.
    const std::string export_origin = "https://ws-export.wmcloud.org";
    void SetUp() override {
        core.with_db([&](core::Database& db) { core::set_setting(db, web::k_wiki_origin_key, api.server.url("")); });
    }
    // Goes through the command by name, so argument checking and the JSON form of the rows are
    // covered too.
    json search(const json& args) { return test::call_json(core, "wikisource_search", args); }
};

TEST_F(WikiSearch, AnEmptySearchDescribesTheFeaturedTitlesWithoutSearching) {
    // Null stands for leaving the filter out. An empty, blank or non-string filter has to count as
    // no filter, or the blank query would turn into a search.
    for (const json& filter : {json(nullptr), json(""), json(7), json("  ")}) {
        // A query of plain and wide spaces counts as empty. Page 4 has no effect here, since the
        // featured titles form one page.
        json args = {{"query", "  \u3000"}, {"page", 4}};
        if (!filter.is_null()) args["filter"] = filter;
        const json page = search(args);
        // Taken after the search has returned: the handler needs the same mutex to answer, so
        // holding it during the call would block both sides.
        std::lock_guard lock(api.mu);
        EXPECT_TRUE(api.searches.empty()) << filter.dump();
        ASSERT_EQ(api.descriptions.size(), 1u);
        std::string joined;
        // The titles go out in one request, joined with "|", in the order of the list.
        for (auto t : web::featured_wiki_titles) joined += (joined.empty() ? "" : "|") + std::string(t);
        const auto& asked = api.descriptions.back();
        EXPECT_EQ(param(asked, "titles"), joined);
        EXPECT_EQ(param(asked, "format"), "json");
        EXPECT_EQ(param(asked, "formatversion"), "2");
        EXPECT_EQ(param(asked, "prop"), "revisions|pageprops");
        EXPECT_EQ(param(asked, "rvslots"), "main");
        EXPECT_EQ(param(asked, "redirects"), "1");
        EXPECT_EQ(page["hasNext"], false);
        EXPECT_EQ(page["count"], page["results"].size());
        // Emptied so that the count of one request holds afresh for the next filter.
        api.descriptions.clear();
    }
    EXPECT_EQ(web::featured_wiki_titles.front(), "진달래꽃 (시집)");
    EXPECT_EQ(web::featured_wiki_titles.back(), "무정");
}

TEST_F(WikiSearch, TheSearchRequestCarriesTheTextAndTheOffset) {
    struct Case {
        std::string query;
        std::optional<std::string> filter;
        std::uint64_t page;
        std::string srsearch, sroffset;
    };
    // Pages count from 1 with 20 rows each, so page 3 starts at (3 - 1) * 20 = 40, and page 0 is
    // treated as page 1. Query and filter are trimmed and joined by one space; if either is empty
    // the other stands alone, without a stray space.
    const Case cases[] = {
        {"진달래꽃", std::nullopt, 0, "진달래꽃", "0"},
        {" 진달래꽃 ", "", 1, "진달래꽃", "0"},
        {"김소월", " incategory:시집 ", 3, "김소월 incategory:시집", "40"},
        {"", "incategory:소설", 2, "incategory:소설", "20"},
    };
    for (const auto& c : cases) {
        json args = {{"query", c.query}, {"page", c.page}};
        if (c.filter) args["filter"] = *c.filter;
        search(args);
        std::lock_guard lock(api.mu);
        ASSERT_EQ(api.searches.size(), 1u) << c.query;
        const auto& asked = api.searches.back();
        EXPECT_EQ(param(asked, "srsearch"), c.srsearch);
        EXPECT_EQ(param(asked, "sroffset"), c.sroffset);
        EXPECT_EQ(param(asked, "srlimit"), "20");
        EXPECT_EQ(param(asked, "srnamespace"), "0");
        EXPECT_EQ(param(asked, "srinfo"), "totalhits");
        // Sent, but empty: a request without the parameter would read "(absent)" and fail here.
        EXPECT_EQ(param(asked, "srprop"), "");
        EXPECT_EQ(param(asked, "action"), "query");
        // A work and its subpages are one title; blank and non-text titles are none.
        ASSERT_EQ(api.descriptions.size(), 1u);
        EXPECT_EQ(param(api.descriptions.back(), "titles"), "진달래꽃 (시집)|님의 침묵");
        api.searches.clear();
        api.descriptions.clear();
    }
    // A negative page is refused, unlike page 0. A missing query is refused as well, though an
    // empty one is allowed. Each message names the argument at fault.
    EXPECT_NE(test::call_err(core, "wikisource_search", {{"query", "x"}, {"page", -1}}).find("`page`"),
              std::string::npos);
    EXPECT_NE(test::call_err(core, "wikisource_search", {{"page", 1}}).find("`query`"), std::string::npos);
}

TEST_F(WikiSearch, HeaderFieldsBecomeTheRows) {
    const json page = search({{"query", "진달래꽃"}, {"page", 1}});
    // The total reported by the search, not the number of rows, which is two here.
    EXPECT_EQ(page["count"], 57);
    EXPECT_EQ(page["hasNext"], true);
    ASSERT_EQ(page["results"].size(), 2u);
    const json& first = page["results"][0];
    EXPECT_EQ(first["id"], "1001");
    EXPECT_EQ(first["title"], "진달래꽃");
    EXPECT_EQ(first["author"], "김소월");  // the link's shown text, the template after it gone
    std::string summary;
    // 240 characters of three bytes each, 720 bytes in UTF-8. A cut at 240 bytes would leave just
    // 80 of them.
    for (int i = 0; i < 240; ++i) summary += "가";
    EXPECT_EQ(first["summary"], summary);
    EXPECT_EQ(first["coverUrl"], nullptr);
    EXPECT_EQ(first["language"], "ko");
    EXPECT_EQ(first["source"], "wikisource");
    ASSERT_EQ(first["formats"].size(), 1u);
    EXPECT_EQ(first["formats"][0]["label"], "EPUB");
    EXPECT_EQ(first["formats"][0]["mime"], "application/epub+zip");
    const std::string url = first["formats"][0]["url"];
    // In this address a space is "+" and parentheses are escaped. Reading the title back out, as
    // the next check does, gives the "_" form that the page requests use.
    EXPECT_EQ(url, export_origin + "/?lang=ko&page=%EC%A7%84%EB%8B%AC%EB%9E%98%EA%BD%83+%28%EC%8B%9C%EC%A7%91%29"
                                   "&format=epub-3");
    EXPECT_EQ(web::export_page_title(url), "진달래꽃_(시집)");

    const json& second = page["results"][1];
    EXPECT_EQ(second["title"], "님의 침묵");  // an English header with a capital, bold marks gone
    EXPECT_EQ(second["author"], nullptr);     // a value that is only a template
    EXPECT_EQ(second["summary"], "시집");     // tags gone, cut at "|"
}

TEST_F(WikiSearch, TitlesResolveThroughAtMostThreeRenamings) {
    // One title for each way a lookup can end; the comment on the expected rows goes through them.
    const std::vector<std::string> titles = {"메밀꽃_필_무렵", "사슬1", "사슬A", "끝",      "없는 문서",
                                             "동음이의",       "위키문헌:안내", "머리말 없음", "모르는 제목"};
    auto rows = web::describe_wiki_pages(api.server.url(""), export_origin, titles);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : *rows) got.emplace_back(r.id, r.title);
    // Normalised then redirected to an edition list: dropped. Four renamings: the chain stops
    // on a title without a page. Two renamings reach "끝", which then comes only once. Missing,
    // disambiguation and other namespaces are dropped; a page without pageid is named by its title.
    const std::vector<std::pair<std::string, std::string>> expected = {{"1013", "끝 문서"},
                                                                       {"머리말 없음", "머리말 없음"}};
    EXPECT_EQ(got, expected);
    // A page without the header template still makes a row, with its own title and the other
    // fields unset.
    EXPECT_FALSE((*rows)[1].author);
    EXPECT_FALSE((*rows)[1].summary);

    // No titles means an empty success and no request, which is why the count of descriptions
    // stays at the one made above.
    auto none = web::describe_wiki_pages(api.server.url(""), export_origin, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    std::lock_guard lock(api.mu);
    EXPECT_EQ(api.descriptions.size(), 1u);
}

TEST_F(WikiSearch, FailedAnswersFailTheCommand) {
    struct Case {
        int status;
        std::string body, type, expected;
    };
    // An error object fails the command even with status 200. Its info text is used when there is
    // one, and a code that isn't a string falls back to the word "error". A 503 fails although its
    // body is valid JSON. The empty expected text marks the one case that must succeed: a negative
    // total with no result list.
    const Case cases[] = {
        {200, fixture("api_error.json"), "application/json", "wikisource: badvalue"},
        {200, R"({"error":{"code":"c","info":"The info"}})", "application/json", "wikisource: The info"},
        {200, R"({"error":{"code":5}})", "application/json", "wikisource: error"},
        {200, "<!DOCTYPE html><html><body>Wikimedia Error</body></html>", "text/html", "error decoding response body"},
        {503, "{}", "application/json", "503"},
        {200, R"({"query":{"searchinfo":{"totalhits":-3}}})", "application/json", ""},
    };
    for (const auto& c : cases) {
        {
            // Locked in a block of its own so that the mutex is free again before the search
            // below, whose answer needs it.
            std::lock_guard lock(api.mu);
            api.status = c.status;
            api.search_body = c.body;
            api.type = c.type;
        }
        if (c.expected.empty()) {
            // No titles: no rows, a count of what was produced and no next page.
            const json page = search({{"query", "x"}, {"page", 1}});
            EXPECT_EQ(page, json({{"count", 0}, {"hasNext", false}, {"results", json::array()}}));
            continue;
        }
        const std::string err = test::call_err(core, "wikisource_search", {{"query", "x"}, {"page", 1}});
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    }
}

TEST(WikiHeader, FieldValuesAreCleaned) {
    struct Case {
        std::string text;
        std::optional<std::string> title, author, description;
    };
    // A value is read up to the header's closing braces, so the late field after them is ignored.
    // Links shrink to their shown text, giving "B C"; quote marks, tags and repeated spaces go. A
    // value made up of nested templates, or an empty one, counts as unset. When a field comes
    // twice the later one wins, and an unknown field name is skipped. Korean and English names,
    // spaces around them and CRLF line ends are accepted.
    const Case cases[] = {
        {"{{머리말\n|제목=A\n|지은이=[[저자:B|B]] [[C]]\n}}\n|설명=late", "A", "B C", std::nullopt},
        {"{{머리말\r\n | title = ''X'' \r\n | 저자 = {{a|{{b}}}} \r\n| notes = <b>N</b>  n2 \r\n}}", "X", std::nullopt,
         "N n2"},
        {"{{머리말\n|제목=First\n|제목=Second\n|이름=무시\n|author=\n}}", "Second", std::nullopt, std::nullopt},
        {"{{머리말}}", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto h = web::read_wiki_header(c.text);
        EXPECT_EQ(h.title, c.title) << c.text;
        EXPECT_EQ(h.author, c.author) << c.text;
        EXPECT_EQ(h.description, c.description) << c.text;
    }
}

}  // namespace
