/*
 * Runs the gutendex_search command against two loopback servers, one answering as the catalogue
 * site with an OPDS feed and one as the JSON book API. A search asks the feed first and turns to
 * the API only when the feed fails and no filter is set; both answers end as the same kind of row.
 * The fixture writes the servers' addresses into the settings before each test, and the handlers
 * record the requests for the tests to inspect. The later tests need no server: they call the API
 * parser, the mapping of books to rows and the page writer directly.
 */
#include "web/catalogue_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/errors.h"
#include "core/core.h"
#include "core/settings.h"
#include "support/commands.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "web/discover_page.h"
#include "web/origins.h"

using namespace orvel;
using nlohmann::json;

namespace {

// A search answer of the catalogue site, shaped as its OPDS search feed is.
const std::string k_feed = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opds="http://opds-spec.org/">
  <id>https://www.gutenberg.org/ebooks/search.opds/?query=pride</id>
  <title>Books: pride (sorted by popularity)</title>
  <link rel="self" href="/ebooks/search.opds/?query=pride" type="application/atom+xml;profile=opds-catalog"/>
  <link rel="next" title="Next Page" href="/ebooks/search.opds/?query=pride&amp;start_index=26"
        type="application/atom+xml;profile=opds-catalog"/>
  <entry>
    <title>Sort Alphabetically by Title</title>
    <link rel="subsection" href="/ebooks/search.opds/?query=pride&amp;sort_order=title"/>
  </entry>
  <entry>
    <updated>2026-12-01T00:00:00Z</updated>
    <title>Pride and Prejudice</title>
    <content type="text">Jane Austen</content>
    <id>https://www.gutenberg.org/ebooks/1342.opds</id>
    <link type="application/atom+xml;profile=opds-catalog" rel="subsection" href="/ebooks/1342.opds"/>
    <link type="image/png" rel="http://opds-spec.org/image/thumbnail" href="/cache/epub/1342/pg1342.cover.small.jpg"/>
  </entry>
  <entry>
    <title>  Tom &amp;amp; Jerry  </title>
    <content type="text">12345 downloads</content>
    <link rel="subsection" href="/ebooks/11.opds"/>
    <link rel="subsection" href="https://www.gutenberg.org/ebooks/12.opds"/>
  </entry>
  <entry>
    <title>Three</title>
    <content type="text">three word downloads</content>
    <link rel="next" href="/ebooks/13.opds"/>
  </entry>
</feed>)";

// The book list's answer as the Gutendex readme describes it.
const std::string k_books = R"({
  "count": 57,
  "next": "https://gutendex.com/books/?page=2&search=frankenstein",
  "previous": null,
  "results": [
    {
      "id": 84,
      "title": "Frankenstein; Or, The Modern Prometheus",
      "subjects": ["Science fiction"],
      "authors": [{"name": "Shelley, Mary Wollstonecraft", "birth_year": 1797, "death_year": 1851}],
      "summaries": ["A novel about a scientist.", "Second summary."],
      "translators": [],
      "bookshelves": ["Gothic Fiction"],
      "languages": ["en"],
      "copyright": false,
      "media_type": "Text",
      "formats": {
        "text/html": "https://www.gutenberg.org/ebooks/84.html.images",
        "application/epub+zip": "https://www.gutenberg.org/ebooks/84.epub3.images",
        "text/plain; charset=us-ascii": "https://www.gutenberg.org/ebooks/84.txt.utf-8",
        "image/jpeg": "https://www.gutenberg.org/cache/epub/84/pg84.cover.medium.jpg",
        "application/octet-stream": "https://www.gutenberg.org/cache/epub/84/pg84-h.zip"
      },
      "download_count": 100000
    },
    {"id": 7, "title": "Bare", "copyright": null, "media_type": "Text", "download_count": 1}
  ]
})";

// Both servers with their canned answers and a record of what they were asked. The handlers keep a
// pointer to this object, so it must stay at one address while the servers run. A test changes the
// status or body to provoke a failure; the defaults are a good feed and a good book list.
struct Services {
    test::LoopbackServer site, api;
    std::mutex mu;
    std::vector<httplib::Params> opds_asked, api_asked;
    int opds_status = 200;
    std::string opds_body = k_feed;
    std::string opds_type = "application/atom+xml;profile=opds-catalog; charset=utf-8";
    std::string api_body = k_books;

    Services() {
        site.server.Get("/ebooks/search.opds/", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test reads the same fields, so the
            // records are used under this mutex on both sides.
            std::lock_guard lock(mu);
            opds_asked.push_back(req.params);
            res.status = opds_status;
            res.set_content(opds_body, opds_type);
        });
        api.server.Get("/books/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            api_asked.push_back(req.params);
            res.set_content(api_body, "application/json");
        });
        // The routes are registered before the servers start, so no request can arrive ahead of
        // its handler.
        site.start();
        api.start();
    }
    // Redirects the search by replacing both origins in the core's settings. It reads the
    // addresses of servers that the constructor has already started.
    void point(core::Core& core) {
        core.with_db([&](core::Database& db) {
            core::set_setting(db, web::k_catalogue_site_origin_key, site.url(""));
            core::set_setting(db, web::k_catalogue_api_origin_key, api.url(""));
        });
    }
};

// Tells a parameter that was not sent from one sent empty: an empty search still sends query,
// while sort_order may be missing altogether.
std::string param(const httplib::Params& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? "(absent)" : it->second;
}

// GoogleTest builds a new fixture for each test, so every test begins with empty request records
// and the default answers.
class CatalogueSearch : public ::testing::Test {
protected:
    test::TestCore tc;
    // Bound from tc, so tc has to be declared first.
    core::Core& core = *tc.core;
    Services services;
    void SetUp() override { services.point(core); }
};

TEST_F(CatalogueSearch, TheOpdsRequestCarriesTheSearchAndThePage) {
    struct Case {
        const char* query;
        std::optional<std::string> filter;
        std::uint64_t page;
        std::string text, start, sort;
    };
    // Query and filter are trimmed and joined by one space. Page 0 counts as page 1, and with 25
    // entries to a page, page 3 starts at (3 - 1) * 25 + 1 = 51. Sorting by downloads is requested
    // only when the query is empty, even if a filter is given.
    const Case cases[] = {
        {"", std::nullopt, 1, "", "1", "downloads"},
        {" pride ", "l.en", 1, "pride l.en", "1", "(absent)"},
        {"", " l.fr ", 0, "l.fr", "1", "downloads"},
        {"pride", "", 3, "pride", "51", "(absent)"},
    };
    for (const auto& c : cases) {
        json args = {{"query", c.query}, {"page", c.page}};
        // Left out of the arguments when unset, so that both a missing filter and an empty one are
        // covered.
        if (c.filter) args["filter"] = *c.filter;
        const json page = test::call_json(core, "gutendex_search", args);
        std::lock_guard lock(services.mu);
        // Exactly one request for each search; this relies on the record being cleared at the end
        // of every round.
        ASSERT_EQ(services.opds_asked.size(), 1u) << c.query;
        const auto& asked = services.opds_asked.back();
        EXPECT_EQ(param(asked, "query"), c.text);
        EXPECT_EQ(param(asked, "start_index"), c.start);
        EXPECT_EQ(param(asked, "sort_order"), c.sort);
        // The count is the entries before this page plus the rows found on it. The feed always
        // gives three rows, so page 3 reports 50 + 3 = 53.
        EXPECT_EQ(page["count"], std::stoull(c.start) - 1 + 3) << c.query;
        // Ends the use of the asked reference, which points into this vector.
        services.opds_asked.clear();
    }
    // While the feed answers, the API is left alone.
    EXPECT_TRUE(services.api_asked.empty());
    // A negative page, a page one past the largest unsigned 32-bit number and a page given as text
    // are each refused, with the argument named in the error.
    for (const json& bad : {json(-1), json(4294967296ull), json("1")})
        EXPECT_NE(test::call_err(core, "gutendex_search", {{"query", "x"}, {"page", bad}}).find("`page`"),
                  std::string::npos)
            << bad.dump();
    // The filter may be missing, but the query may not.
    EXPECT_NE(test::call_err(core, "gutendex_search", {{"page", 1}}).find("`query`"), std::string::npos);
}

TEST_F(CatalogueSearch, FeedEntriesBecomeRows) {
    const json answer = test::call_json(core, "gutendex_search", {{"query", "pride"}, {"page", 1}});
    const std::string site = services.site.url("");
    // A feed row is built from the book number alone. The cover is the medium picture although the
    // feed links the small one, and the download addresses follow from the number and the site's
    // origin. The feed gives no summary or language, so both are null.
    auto row = [&](const std::string& n, const std::string& title, const json& author) {
        return json{{"id", n},
                    {"title", title},
                    {"author", author},
                    {"coverUrl", site + "/cache/epub/" + n + "/pg" + n + ".cover.medium.jpg"},
                    {"summary", nullptr},
                    {"language", nullptr},
                    {"formats",
                     {{{"label", "EPUB"}, {"url", site + "/ebooks/" + n + ".epub3.images"},
                       {"mime", "application/epub+zip"}},
                      {{"label", "TXT"}, {"url", site + "/ebooks/" + n + ".txt.utf-8"},
                       {"mime", "text/plain; charset=utf-8"}}}},
                    {"source", "gutenberg"}};
    };
    // The sorting entry links no book; the second entry's last book link wins; a count of
    // downloads is no author, three words are; a rel="next" inside an entry is no next page.
    const json expected = {{"count", 3},
                           {"hasNext", true},
                           {"results",
                            {row("1342", "Pride and Prejudice", "Jane Austen"), row("12", "Tom & Jerry", nullptr),
                             row("13", "Three", "three word downloads")}}};
    // The second title is escaped twice in the feed and padded with spaces, so it must be decoded
    // twice and trimmed to give a plain ampersand.
    EXPECT_EQ(answer, expected);

    // Here the only rel="next" link is inside an entry. It must still give the entry its book
    // number without announcing another page.
    const auto entry_next = web::parse_catalogue_search_feed(
        R"(<feed><entry><title>A</title><link rel="next" href="/ebooks/5.opds"/></entry></feed>)", site);
    EXPECT_FALSE(entry_next.has_next);
    ASSERT_EQ(entry_next.rows.size(), 1u);
}

TEST_F(CatalogueSearch, TheApiIsAskedOnlyWhenTheFeedFailsWithoutAFilter) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> filter;
        bool api_asked;
        std::optional<std::uint64_t> count;  // none: the search fails
    };
    // A filter uses search terms meant for the feed, and with one set a failed feed fails the
    // whole search. An answer with status 200 that is not a feed is no failure: it reads as an
    // empty page, and page 3 then reports the 50 entries before it.
    const Case cases[] = {
        {503, "busy", std::nullopt, true, 57},
        {503, "busy", "s.poetry", false, std::nullopt},
        {200, "<html><body>Maintenance</body></html>", std::nullopt, false, 50},
    };
    for (const auto& c : cases) {
        services.opds_status = c.status;
        services.opds_body = c.body;
        auto r = web::catalogue_search(core, " frankenstein ", c.filter.value_or(""), 3);
        std::lock_guard lock(services.mu);
        EXPECT_EQ(!services.api_asked.empty(), c.api_asked) << c.status;
        if (c.api_asked) {
            // The API receives the query as typed, spaces included, unlike the trimmed text sent
            // to the feed.
            EXPECT_EQ(param(services.api_asked.back(), "search"), " frankenstein ");
            EXPECT_EQ(param(services.api_asked.back(), "page"), "3");
        }
        if (c.count) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->count, *c.count);
            // Only the API's list has a next address in these cases; the maintenance page has no
            // links at all.
            EXPECT_EQ(r->has_next, c.api_asked);
            EXPECT_EQ(r->results.size(), c.api_asked ? 2u : 0u);
        } else {
            ASSERT_FALSE(r);
            // The message carries the HTTP status, so the cause is not lost when no second source
            // is tried.
            EXPECT_NE(r.error().find("503"), std::string::npos) << r.error();
        }
        services.api_asked.clear();
    }
    // Through the command the failure is the translated text.
    services.opds_status = 503;
    // The direct call yields the untranslated error of the same failing search, and translating it
    // here must give the command's text.
    EXPECT_EQ(test::call_err(core, "gutendex_search", {{"query", "x"}, {"filter", "s.poetry"}, {"page", 1}}),
              app::localize_error(web::search_catalogue_opds(services.site.url(""), "x", "s.poetry", 1).error()));
}

TEST_F(CatalogueSearch, ApiBooksBecomeRows) {
    // Any test of the API's rows needs the feed to fail first.
    services.opds_status = 500;
    const json page = test::call_json(core, "gutendex_search", {{"query", "frankenstein"}, {"page", 0}});
    EXPECT_EQ(page["count"], 57);
    EXPECT_EQ(page["hasNext"], true);
    ASSERT_EQ(page["results"].size(), 2u);
    const json& first = page["results"][0];
    // The API sends a number, but rows carry the id as text, as the feed's rows do.
    EXPECT_EQ(first["id"], "84");
    // The API writes the family name first; a name with one comma is turned round.
    EXPECT_EQ(first["author"], "Mary Wollstonecraft Shelley");
    // Only the first of several summaries is kept.
    EXPECT_EQ(first["summary"], "A novel about a scientist.");
    EXPECT_EQ(first["language"], "en");
    EXPECT_EQ(first["coverUrl"], "https://www.gutenberg.org/cache/epub/84/pg84.cover.medium.jpg");
    // The HTML and the zipped download are dropped, and the JPEG serves as the cover instead of a
    // format. The addresses are those the API gave, not ones built on the local site's origin.
    EXPECT_EQ(first["formats"],
              json::parse(R"([{"label":"EPUB","url":"https://www.gutenberg.org/ebooks/84.epub3.images",
                               "mime":"application/epub+zip"},
                              {"label":"TXT","url":"https://www.gutenberg.org/ebooks/84.txt.utf-8",
                               "mime":"text/plain; charset=us-ascii"}])"));
    // Missing authors, summaries, languages and formats are accepted and give nulls and an empty
    // list; the row keeps all its keys.
    const json& bare = page["results"][1];
    EXPECT_EQ(bare, json::parse(R"({"id":"7","title":"Bare","author":null,"coverUrl":null,"summary":null,
                                    "language":null,"formats":[],"source":"gutenberg"})"));
    std::lock_guard lock(services.mu);
    // Page 0 is raised to 1 for the API as well.
    EXPECT_EQ(param(services.api_asked.back(), "page"), "1");
}

TEST(CatalogueBooks, FormatsAndAuthors) {
    using Formats = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        // A list of pairs can hold one media type twice, which the cases below depend on.
        Formats formats;
        std::vector<std::string> rows;  // "LABEL url"
        std::optional<std::string> cover;
    };
    // A UTF-8 text takes the place of another text, even with a zip address, but a zipped text of
    // any charset is dropped when it stands alone. In the case named "first EPUB, last cover" the
    // words fit the addresses in sorted order, not the order listed: a.epub sorts before b.epub,
    // and y.jpg after x.jpg.
    const Case cases[] = {
        {"every kind",
         {{"text/plain; charset=us-ascii", "a.txt"},
          {"text/plain; charset=utf-8", "b.txt"},
          {"application/epub+zip", "c.epub"},
          {"application/pdf", "d.pdf"},
          {"image/jpeg", "e.jpg"}},
         {"EPUB c.epub", "PDF d.pdf", "TXT b.txt"},
         "e.jpg"},
        {"zipped text alone", {{"text/plain", "f.zip"}}, {}, std::nullopt},
        {"utf-8 replaces whatever its address", {{"text/plain", "f.txt"}, {"text/plain; charset=utf-8", "g.zip"}},
         {"TXT g.zip"}, std::nullopt},
        {"zipped utf-8 alone", {{"text/plain; charset=utf-8", "g.zip"}}, {}, std::nullopt},
        {"first EPUB, last cover",
         {{"application/epub+zip", "b.epub"}, {"application/epub+zip", "a.epub"}, {"image/jpeg", "y.jpg"},
          {"image/jpeg", "x.jpg"}},
         {"EPUB a.epub"}, "y.jpg"},
        {"types in capitals", {{"Application/PDF", "p.pdf"}, {"TEXT/PLAIN", "t.txt"}}, {"PDF p.pdf", "TXT t.txt"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        web::GxBook b;
        b.id = 1;
        b.formats = c.formats;
        const auto row = web::map_catalogue_book(b);
        std::vector<std::string> got;
        for (const auto& f : row.formats) got.push_back(f.label + " " + f.url);
        // The order is compared too: in the first case the texts are listed first, yet the TXT row
        // comes last.
        EXPECT_EQ(got, c.rows) << c.what;
        EXPECT_EQ(row.cover_url, c.cover) << c.what;
    }

    struct AuthorCase {
        std::vector<std::string> names;
        std::optional<std::string> shown;
    };
    // Only a name with exactly one comma is turned round, so "Doe, Jane, Lady" stays as it is. At
    // most two authors are shown, and a book without authors has none rather than an empty string.
    const AuthorCase authors[] = {
        {{}, std::nullopt},
        {{"Doe, Jane"}, "Jane Doe"},
        {{"Homer"}, "Homer"},
        {{"Doe, Jane, Lady"}, "Doe, Jane, Lady"},
        {{"Doe, Jane", "Roe, Richard", "Third, Not"}, "Jane Doe, Richard Roe"},
    };
    for (const auto& a : authors) {
        web::GxBook b;
        for (const auto& n : a.names) b.authors.push_back({n});
        EXPECT_EQ(web::map_catalogue_book(b).author, a.shown) << a.names.size();
    }
    // Lower ranks come first, which gives the EPUB, PDF, TXT order of the rows.
    EXPECT_EQ(web::catalogue_format_rank("EPUB"), 0);
    EXPECT_EQ(web::catalogue_format_rank("PDF"), 1);
    EXPECT_EQ(web::catalogue_format_rank("TXT"), 2);
}

// The catalogue's own answers sometimes name one media type twice in a book's formats: the
// last address counts and the search goes on. A key repeated anywhere else still fails.
TEST(CatalogueBooks, ARepeatedFormatKeepsItsLastAddress) {
    // The repeated key is separated from its first use by another type, so the parser has to find
    // duplicates that are not neighbours.
    auto page = web::parse_gx_page(R"({"count": 1, "next": null, "results": [{"id": 84, "title": "Frankenstein",
        "formats": {"application/epub+zip": "https://c.example/old.epub", "text/plain": "https://c.example/84.txt",
                    "application/epub+zip": "https://c.example/84.epub"}}]})");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->results.size(), 1u);
    const web::DiscoverBook row = web::map_catalogue_book(page->results[0]);
    ASSERT_FALSE(row.formats.empty());
    EXPECT_EQ(row.formats[0].label, "EPUB");
    EXPECT_EQ(row.formats[0].url, "https://c.example/84.epub");

    // Repeats in a book and in an author are refused. The third body puts formats on the page
    // itself, where the allowance for a book's formats does not apply.
    const char* strict[] = {
        R"({"count": 1, "results": [{"id": 1, "title": "a", "title": "b"}]})",
        R"({"count": 1, "results": [{"id": 1, "title": "a", "authors": [{"name": "x", "name": "y"}]}]})",
        R"({"count": 1, "formats": {"a": 1, "a": 2}, "formats": {}, "results": []})",
    };
    for (const char* body : strict) {
        auto r = web::parse_gx_page(body);
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().find("duplicate field"), std::string::npos) << r.error();
    }
}

TEST(CatalogueBooks, MalformedAnswersNameWhatWasExpected) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The errors name the missing field or the expected struct at each level: page, book and
    // person. A negative count is refused, and so is text after the closing brace.
    const Case cases[] = {
        {R"({"results": []})", "missing field `count`"},
        {R"({"count": 1})", "missing field `results`"},
        {R"([1])", "expected struct GxPage"},
        {R"({"count": 1, "results": [5]})", "expected struct GxBook"},
        {R"({"count": 1, "results": [{"id": 1, "title": "t", "authors": ["Doe"]}]})", "expected struct GxPerson"},
        {R"({"count": 1, "results": [{"id": 1}]})", "missing field `title`"},
        {R"({"count": -1, "results": []})", "invalid"},
        {R"({"count": 1, "count": 2, "results": []})", "duplicate field `count`"},
        {R"({"count": 1, "results": []} x)", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = web::parse_gx_page(c.body);
        ASSERT_FALSE(r) << c.body;
        // Only a part of the message is compared, so the parser may add details such as a
        // position.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.body << " gave " << r.error();
    }
    // White space around the object is allowed, and a null next address reads as no next page.
    auto ok = web::parse_gx_page(R"( {"count": 0, "next": null, "results": []} )");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->next);
}

// The written text itself is compared because the key order matters here, and comparing parsed
// objects would not show it.
TEST(DiscoverPageText, KeysInTheirOrderAndNullsWritten) {
    web::DiscoverPage empty;
    EXPECT_EQ(web::write_discover_page(empty), R"({"count":0,"hasNext":false,"results":[]})");
    web::DiscoverPage none_kept;
    // The count is written as set and not derived from the rows, so it can be 57 with an empty
    // list.
    none_kept.count = 57;
    EXPECT_EQ(web::write_discover_page(none_kept), R"({"count":57,"hasNext":false,"results":[]})");

    web::DiscoverPage p;
    p.count = 1;
    p.has_next = true;
    web::DiscoverBook b;
    b.id = "1";
    // The quotes in the title check that strings are escaped on writing.
    b.title = "\"Q\"";
    b.source = "gutenberg";
    // The page gets a copy, so the changes to b below affect only the second row. The first keeps
    // its null author and empty formats.
    p.results.push_back(b);
    b.author = "A";
    b.formats.push_back({"EPUB", "https://x/1.epub", "application/epub+zip"});
    p.results.push_back(b);
    const std::string text = web::write_discover_page(p);
    EXPECT_EQ(text,
              R"({"count":1,"hasNext":true,"results":[)"
              R"({"id":"1","title":"\"Q\"","author":null,"coverUrl":null,"summary":null,"language":null,"formats":[],"source":"gutenberg"},)"
              R"({"id":"1","title":"\"Q\"","author":"A","coverUrl":null,"summary":null,"language":null,)"
              R"("formats":[{"label":"EPUB","url":"https://x/1.epub","mime":"application/epub+zip"}],"source":"gutenberg"}]})");
    // Writing leaves the page unchanged, so a second call gives the same text.
    EXPECT_EQ(web::write_discover_page(p), text);
}

}  // namespace
