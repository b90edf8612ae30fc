/*
 * Checks how feed documents are recognised and read, from the first decision about a body down to
 * the fields of single entries. Most tests are tables: each row goes through one loop that names
 * the row with SCOPED_TRACE, calls the parser and compares the result with the row's expected
 * values. The early tests call the helpers for links and entry completion directly, the later ones
 * pass whole RSS, Atom and JSON documents through parse_feed or parse_xml_feed. Relative addresses
 * in the tables resolve against one shared base address, so changing it changes many expected
 * strings. Optional results are compared through a dash, which lets an absent value be checked
 * like a present one.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "web/feed.h"

namespace orvel::web {
namespace {

const util::Url& base() {
    static const util::Url url = *util::Url::parse("https://example.org/blog/feed");
    return url;
}

// Turns the kind into a word so that a failing row prints "opds" or "html" and not a bare number.
// The words must match the kind column of the first table letter for letter, because they are
// compared with EXPECT_STREQ.
const char* kind_name(FeedDocument::Kind k) {
    switch (k) {
        case FeedDocument::Kind::Feed: return "feed";
        case FeedDocument::Kind::Opds: return "opds";
        case FeedDocument::Kind::Html: return "html";
        case FeedDocument::Kind::NotFeed: return "notfeed";
    }
    // Reached only for a value outside the listed kinds. No row expects "?", so such a value fails
    // the comparison.
    return "?";
}

// A minimal feed with one item, used in several rows with different content types. Since the body
// stays the same, a different result in those rows can only come from the declared type.
const char* k_small_rss = "<rss version=\"2.0\"><channel><title>T</title><item><title>A</title></item></channel></rss>";

TEST(ParseFeed, DecidesTheKindOfDocument) {
    struct Case {
        const char* name;
        std::string body;
        const char* content_type;
        const char* kind;
        // Rows may leave this out. It is compared only when the result is a feed, so for the other
        // kinds the zero says nothing, while a feed row without a number does demand an empty
        // list.
        std::size_t items = 0;
    };
    // Two byte order marks followed by white space, so the row using it fails if just one mark is
    // removed or if the marks are removed but the blanks after them are not.
    const std::string boms = "\xEF\xBB\xBF\xEF\xBB\xBF \n\t";
    // The rows fix which evidence wins. A JSON type over an RSS body gives notfeed, and a body
    // starting with a brace is judged as JSON even when served as text/html. An OPDS profile in
    // the type outranks an RSS root, but the OPDS host name counts only near the start: behind
    // 4000 blanks the document stays an ordinary feed. An OPML root is html only if the type says
    // so. The "too deep" row nests 300 arrays inside the items array and must be refused.
    const Case cases[] = {
        {"boms then json", boms + R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1"}]})", "", "feed", 1},
        {"json type over rss", k_small_rss, "application/json", "notfeed"},
        {"feed+json type over rss", k_small_rss, "application/feed+json; charset=utf-8", "notfeed"},
        {"items without version", R"({"items":[{"title":"x"},{"title":"y"}]})", "", "feed", 2},
        {"version elsewhere", R"({"version":"https://example.org/version/1"})", "", "notfeed"},
        {"version of the wrong case", R"({"version":"https://JSONFEED.org/version/1"})", "", "notfeed"},
        {"neither version nor items", R"({"title":"x"})", "", "notfeed"},
        {"json array", R"([{"items":[]}])", "application/json", "notfeed"},
        {"trailing garbage", R"({"items":[]} x)", "", "notfeed"},
        {"trailing json space", "{\"items\":[]} \r\n\t", "", "feed", 0},
        {"too deep", "{\"items\":[" + std::string(300, '[') + std::string(300, ']') + "]}", "", "notfeed"},
        {"json never falls back to html", "{ not json <html>", "text/html", "notfeed"},
        {"opds host in an atom head",
         R"(<feed xmlns="http://www.w3.org/2005/Atom"><link rel="http://opds-spec.org/acquisition" href="/a"/></feed>)", "",
         "opds"},
        {"opds profile in the head", "<feed><link type=\"application/atom+xml;PROFILE=OPDS-CATALOG\"/></feed>", "", "opds"},
        {"opds profile in the type", k_small_rss, "application/atom+xml;profile=opds-catalog", "opds"},
        {"opds host after 4000 characters", "<feed>" + std::string(4000, ' ') + "opds-spec.org</feed>", "", "feed"},
        {"rss", k_small_rss, "", "feed", 1},
        {"rdf root with prefix", "<?xml version=\"1.0\"?><rdf:RDF><item><title>A</title></item></rdf:RDF>", "", "feed", 1},
        {"channel root", "<channel><item><title>A</title></item></channel>", "text/plain", "feed", 1},
        {"declarations first",
         "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE rss><rss><channel><item><title>A</title></item></channel></rss>", "",
         "feed", 1},
        {"opml", "<?xml version=\"1.0\"?><opml><body><outline/></body></opml>", "text/xml", "notfeed"},
        {"opml served as html", "<opml><body><outline/></body></opml>", "text/html", "html"},
        {"html page", "<!DOCTYPE html><html><head></head><body></body></html>", "", "html"},
        {"bare body", "<body><p>x</p></body>", "", "html"},
        {"plain text", "hello", "text/plain", "notfeed"},
        {"empty", "", "", "notfeed"},
        {"unknown root as html", "<div>x</div>", "TEXT/HTML", "html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedDocument doc = parse_feed(c.body, c.content_type, base());
        EXPECT_STREQ(kind_name(doc.kind), c.kind);
        // The item count has a meaning only for a feed. This check is what tells "trailing json
        // space", a feed with no items, from the rows that must yield one or two.
        if (doc.kind == FeedDocument::Kind::Feed) { EXPECT_EQ(doc.feed.items.size(), c.items); }
    }
}

// Runs link discovery through parse_feed, so each row also confirms that a page served as
// text/html is classed as Html and carries its links in feeds.
TEST(DiscoverFeedLinks, ListsTheAlternateFeedsOfTheHead) {
    struct Case {
        const char* name;
        const char* head;
        std::vector<DiscoveredFeed> expect;
    };
    const Case cases[] = {
        {"none", "<title>x</title>", {}},
        {"rss with title", R"(<link rel="alternate" type="application/rss+xml" title=" Posts " href="/rss">)",
         {{"Posts", "https://example.org/rss", "rss"}}},
        {"kinds and default titles",
         R"(<link rel="alternate" type="application/rdf+xml" href="a"><link rel="alternate" type="application/atom+xml" href="b">)"
         R"(<link rel="alternate" type="application/feed+json" href="c">)",
         {{"RSS", "https://example.org/blog/a", "rss"},
          {"ATOM", "https://example.org/blog/b", "atom"},
          {"JSON", "https://example.org/blog/c", "json"}}},
        {"duplicate address listed once",
         R"(<link rel="alternate" type="application/rss+xml" href="/f"><link rel="alternate" type="application/atom+xml" href="https://example.org/f">)",
         {{"RSS", "https://example.org/f", "rss"}}},
        {"html alternate is no feed", R"(<link rel="alternate" type="text/html" href="/fr">)", {}},
        {"alternate stylesheet", R"(<link rel="Alternate  STYLESHEET" type="application/rss+xml" href="/s">)",
         {{"RSS", "https://example.org/s", "rss"}}},
        {"rel word must be whole", R"(<link rel="alternates" type="application/rss+xml" href="/s">)", {}},
        {"unquoted values", "<link rel=alternate type=application/rss+xml href=/u>", {}},
        {"absent href is the page itself", R"(<link rel="alternate" type="application/rss+xml">)",
         {{"RSS", "https://example.org/blog/feed", "rss"}}},
        {"javascript href", R"_(<link rel="alternate" type="application/rss+xml" href="javascript:x()">)_", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing head tag is part of the frame, so these rows read links from a complete
        // head. The limits that apply without one are covered by the next test.
        const std::string page = std::string("<html><head>") + c.head + "</head><body></body></html>";
        FeedDocument doc = parse_feed(page, "text/html", base());
        ASSERT_EQ(doc.kind, FeedDocument::Kind::Html);
        // The sizes must agree before the loop indexes doc.feeds by the expected count, which is
        // why this is an ASSERT and not an EXPECT.
        ASSERT_EQ(doc.feeds.size(), c.expect.size());
        for (std::size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(doc.feeds[i].title, c.expect[i].title);
            EXPECT_EQ(doc.feeds[i].url, c.expect[i].url);
            EXPECT_EQ(doc.feeds[i].kind, c.expect[i].kind);
        }
    }
}

TEST(DiscoverFeedLinks, StopsAtTheEndOfTheHead) {
    const std::string link = R"(<link rel="alternate" type="application/rss+xml" href="/late">)";
    // The head ends at a closing tag of mixed case, so the search for it must ignore case. The
    // link behind it lies in the body and is not reported.
    EXPECT_TRUE(discover_feed_links("<html><HEAD></HeAd><body>" + link, base()).empty());
    // Without a head end only the first 256 KiB are read.
    EXPECT_TRUE(discover_feed_links("<html>" + std::string(262144, ' ') + link, base()).empty());
    // The counterpart of the previous check: without a head end, a link after only 1000 blanks is
    // still found. Together the two show that the distance, 262144 characters against 1000, makes
    // the difference and not the missing tag.
    EXPECT_EQ(discover_feed_links("<html>" + std::string(1000, ' ') + link, base()).size(), 1u);
}

// Feeds links one by one into an entry and checks where each ends up: among the book files, as the
// page link, as the image, or nowhere.
TEST(AddEntryLink, FilesBookFilesImagesAndPages) {
    struct Link {
        const char* href;
        const char* rel;
        const char* type;
    };
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::vector<std::pair<std::string, std::string>> files;  // url, label
        // A null link or image means the field must stay empty. It does not mean that the field
        // goes unchecked.
        const char* link;
        const char* image;
    };
    // A book type decides before rel does, so even a "self" link of type application/epub+zip is
    // filed, and the second link to the same address adds nothing. Without a type the extension of
    // the path decides, ignoring case and the query: "/d.azw3?x=1.html" is an AZW3 file and not a
    // page. Page link and image each keep the first candidate. Audio enclosures, "self" and
    // "replies" links, and addresses with mailto or data schemes leave the entry untouched.
    const Case cases[] = {
        {"epub type whatever rel", {{"/b", "self", "application/epub+zip"}, {"/b", "enclosure", "application/epub+zip"}},
         {{"https://example.org/b", "EPUB"}}, nullptr, nullptr},
        {"upper-case extension", {{"/c/Book.CBZ", "alternate", ""}}, {{"https://example.org/c/Book.CBZ", "CBZ"}}, nullptr,
         nullptr},
        {"html extension is a page", {{"/p.html", "alternate", ""}}, {}, "https://example.org/p.html", nullptr},
        {"extension before the query", {{"/d.azw3?x=1.html", "", ""}}, {{"https://example.org/d.azw3?x=1.html", "AZW3"}},
         nullptr, nullptr},
        {"type rows in order", {{"/x", "", "application/x-mobipocket-ebook"}, {"/y", "", "application/vnd.comicbook-rar"}},
         {{"https://example.org/x", "MOBI"}, {"https://example.org/y", "CBR"}}, nullptr, nullptr},
        {"first image wins", {{"/i.jpg", "enclosure", "image/jpeg"}, {"/t.png", "thumbnail", ""}}, {}, nullptr,
         "https://example.org/i.jpg"},
        {"thumbnail rel", {{"/t", "http://example.org/thumbnail", ""}}, {}, nullptr, "https://example.org/t"},
        {"audio enclosure ignored", {{"/e.mp3", "enclosure", "audio/mpeg"}}, {}, nullptr, nullptr},
        {"self and replies ignored", {{"/s", "self", ""}, {"/r", "replies", "text/html"}, {"/a", "alternate", "text/html"}},
         {}, "https://example.org/a", nullptr},
        {"first link wins", {{"/one", "", ""}, {"/two", "alternate", ""}}, {}, "https://example.org/one", nullptr},
        {"no scheme of the web", {{"mailto:a@b", "", ""}, {"data:image/png;base64,AA", "", "image/png"}}, {}, nullptr,
         nullptr},
        {"markdown is not a book", {{"/n.md", "", ""}}, {}, "https://example.org/n.md", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedItem item;
        // The links of a row go into the same entry in order, because the rules for first link,
        // first image and repeated files depend on what the entry already holds.
        for (const auto& l : c.links) add_entry_link(item, base(), l.href, l.rel, l.type);
        ASSERT_EQ(item.files.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(item.files[i].url, c.files[i].first);
            EXPECT_EQ(item.files[i].label, c.files[i].second);
        }
        // Both sides turn an absent value into a dash, so a link that is present but unexpected
        // fails just as a missing one does.
        EXPECT_EQ(item.link.value_or("-"), c.link ? c.link : "-");
        EXPECT_EQ(item.image.value_or("-"), c.image ? c.image : "-");
    }
    FeedItem item;
    // The type is recognised whatever its case, but it is stored as the document wrote it.
    // Lowering the stored value would break the check on mime below.
    add_entry_link(item, base(), "/b.epub", "enclosure", "Application/EPUB+zip");
    ASSERT_EQ(item.files.size(), 1u);
    EXPECT_EQ(item.files[0].mime, "Application/EPUB+zip");
}

// The loop sets title, link and date first and then calls finish_feed_item with the raw summary
// and content, the order a reader of feeds has to follow: the id and the title are derived from
// what the entry holds at that moment.
TEST(FinishFeedItem, FillsSummaryImageTitleAndId) {
    struct Case {
        const char* name;
        const char* summary;
        const char* content;
        const char* title;
        const char* link;
        const char* date;
        const char* expect_title;
        const char* expect_id;
        // The two nulls differ here: a null image must be absent, while a null summary is simply
        // not compared.
        const char* expect_image;
        const char* expect_summary;
    };
    const std::string long_text(300, 'w');
    // A missing title is cut from the summary: the first text has 63 characters, so 60 are kept
    // and an ellipsis follows. A missing id becomes the link, or else title, bar and date, which
    // gives "A|" without a date and "|" for an entry with nothing. Summary text is preferred to
    // content, but for images content comes first. Only the first img of each text is tried, so a
    // data address there moves the search to the other text and not to a second img.
    const Case cases[] = {
        {"title from summary", "Sixty-one characters make this description just a bit too long!", "", "", nullptr,
         nullptr, "Sixty-one characters make this description just a bit too lo\u2026",
         "Sixty-one characters make this description just a bit too lo\u2026|", nullptr,
         "Sixty-one characters make this description just a bit too long!"},
        {"id from title", "", "", "A", nullptr, nullptr, "A", "A|", nullptr, nullptr},
        {"id from title and date", "", "", "A", nullptr, "Mon, 01 Jan 2024", "A", "A|Mon, 01 Jan 2024", nullptr, nullptr},
        {"id from link", "", "", "A", "https://example.org/a", nullptr, "A", "https://example.org/a", nullptr, nullptr},
        {"nothing at all", "", "", "", nullptr, nullptr, "", "|", nullptr, nullptr},
        {"summary before content", "<b>short</b>", "<p>long</p>", "t", nullptr, nullptr, "t", "t|", nullptr, "short"},
        {"content when no summary", "", "<p>long  \n text</p>", "t", nullptr, nullptr, "t", "t|", nullptr, "long text"},
        {"image from content first", "<img src=\"/s.png\">", "<IMG class=x\nSRC = '/c.png?a=1&amp;b=2'>", "t", nullptr,
         nullptr, "t", "t|", "https://example.org/c.png?a=1&b=2", nullptr},
        {"data url skipped for the other text", "<img src=\"/s.png\">", "<img src=\"data:image/png;base64,AAAA\">", "t",
         nullptr, nullptr, "t", "t|", "https://example.org/s.png", nullptr},
        {"only the first img of a text", "", "<img src=\"javascript:x\"><img src=\"/second.png\">", "t", nullptr, nullptr,
         "t", "t|", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedItem item;
        item.title = c.title;
        if (c.link) item.link = c.link;
        if (c.date) item.date = c.date;
        // Summary comes before content in the argument list. Swapping them would still compile,
        // and only the rows on summary and image preference would notice.
        finish_feed_item(item, c.summary, c.content, base());
        EXPECT_EQ(item.title, c.expect_title);
        EXPECT_EQ(item.id, c.expect_id);
        EXPECT_EQ(item.image.value_or("-"), c.expect_image ? c.expect_image : "-");
        if (c.expect_summary) { EXPECT_EQ(item.summary.value_or("-"), c.expect_summary); }
    }
    FeedItem item;
    // A summary of 300 characters is cut to 280 and an ellipsis is added, a separate and longer
    // limit than the 60 characters of a derived title.
    finish_feed_item(item, long_text, "", base());
    ASSERT_TRUE(item.summary);
    EXPECT_EQ(*item.summary, std::string(280, 'w') + "\u2026");
}

// The reader's rules, one small document each.
TEST(ParseXmlFeed, EdgeCases) {
    struct Case {
        const char* name;
        const char* doc;
        const char* feed_title;
        const char* feed_link;
        std::vector<std::string> titles;
        // From here on a null means that the row does not check the field, unlike feed_link above,
        // where null demands an absent link.
        const char* first_link = nullptr;
        const char* first_id = nullptr;
        const char* first_author = nullptr;
        const char* first_image = nullptr;
        const char* first_date = nullptr;
        // This one is compared for the first item of each row that has items, so a row that says
        // nothing about files still demands that none were filed.
        std::size_t first_files = 0;
    };
    // Title and link of a channel image must not leak into the channel, and a "self" link never
    // becomes the feed link. A guid that is a web address serves as link when the item has none,
    // and the first guid wins. A link to a book file is filed instead, so the id falls back to
    // "E|". The first date stays while a later title replaces an earlier one. An item opened
    // inside another discards the outer one, an item cut off by the end of input is kept, and one
    // with only a guid is dropped.
    const Case cases[] = {
        {"channel image first", R"(<rss><channel><image><title>Logo</title><link>https://example.org/logo</link><url>https://example.org/l.png</url></image>
            <title>Chan</title><link>https://example.org/</link><item><title>A</title></item></channel></rss>)",
         "Chan", "https://example.org/", {"A"}},
        {"atom self before plain link",
         R"(<rss xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>C</title><atom:link href="https://example.org/feed" rel="self" type="application/rss+xml"/>
            <link>https://example.org/home</link></channel></rss>)",
         "C", "https://example.org/home", {}},
        {"atom alternate after self",
         R"(<feed><title type="text">F</title><link rel="self" href="/self"/><link href="/home"/><entry><title>E</title><link rel="alternate" href="/e1"/></entry></feed>)",
         "F", "https://example.org/home", {"E"}, "https://example.org/e1"},
        {"rdf items beside the channel",
         R"(<rdf:RDF><channel rdf:about="x"><title>R</title><link>https://example.org/r</link><items><rdf:Seq><rdf:li resource="a"/></rdf:Seq></items></channel>
            <item rdf:about="https://example.org/1"><title>One</title><link>https://example.org/1</link><dc:date>2024-01-01</dc:date></item>
            <item rdf:about="https://example.org/2"><title>Two</title><link>https://example.org/2</link></item></rdf:RDF>)",
         "R", "https://example.org/r", {"One", "Two"}, "https://example.org/1", "https://example.org/1", nullptr, nullptr,
         "2024-01-01"},
        {"atom author name", R"(<feed><entry><title>E</title><author><name>Ann</name><email>ann@example.org</email></author></entry></feed>)",
         "", nullptr, {"E"}, nullptr, nullptr, "Ann"},
        {"rss author mail (name)", R"(<rss><channel><item><title>E</title><author>ann@example.org (Ann Lee)</author></item></channel></rss>)",
         "", nullptr, {"E"}, nullptr, nullptr, "Ann Lee"},
        {"author starting with a parenthesis", R"(<rss><channel><item><title>E</title><author>(a@b) x</author></item></channel></rss>)",
         "", nullptr, {"E"}, nullptr, nullptr, "(a@b) x"},
        {"author without mail", R"(<rss><channel><item><title>E</title><dc:creator>Ann (editor)</dc:creator></item></channel></rss>)",
         "", nullptr, {"E"}, nullptr, nullptr, "Ann (editor)"},
        {"escaped html description",
         R"(<rss><channel><item><title>E</title><description>&lt;p&gt;Hi &lt;img src="/p.jpg"&gt;&lt;/p&gt;</description></item></channel></rss>)",
         "", nullptr, {"E"}, nullptr, nullptr, nullptr, "https://example.org/p.jpg"},
        {"media content and thumbnail",
         R"(<rss><channel><item><title>E</title><media:content url="/v.mp4" type="video/mp4"/><media:thumbnail url="/t.jpg"/><media:content url="/i.jpg"/></item></channel></rss>)",
         "", nullptr, {"E"}, nullptr, nullptr, nullptr, "https://example.org/t.jpg"},
        {"media content of a book", R"(<rss><channel><item><title>E</title><media:content url="/b" type="application/pdf"/></item></channel></rss>)",
         "", nullptr, {"E"}, nullptr, nullptr, nullptr, nullptr, nullptr, 1},
        {"link to a book file", R"(<rss><channel><item><title>E</title><link>/books/x.epub</link></item></channel></rss>)", "",
         nullptr, {"E"}, nullptr, "E|", nullptr, nullptr, nullptr, 1},
        {"guid as link", R"(<rss><channel><item><title>E</title><guid>https://example.org/g</guid><guid>other</guid></item></channel></rss>)",
         "", nullptr, {"E"}, "https://example.org/g", "https://example.org/g"},
        {"guid after link", R"(<rss><channel><item><link>https://example.org/l</link><guid isPermaLink="false">tag:1</guid></item></channel></rss>)",
         "", nullptr, {""}, "https://example.org/l", "tag:1"},
        {"first date last title",
         R"(<feed><entry><title>Old</title><published> 2024-01-02 </published><updated>2024-03-04</updated><title>New</title></entry></feed>)",
         "", nullptr, {"New"}, nullptr, nullptr, nullptr, nullptr, "2024-01-02"},
        {"nested item drops the outer", R"(<rss><channel><item><title>Outer</title><item><title>Inner</title></item></item></channel></rss>)",
         "", nullptr, {"Inner"}},
        {"cut off inside a title", "<rss><channel><item><title>Cut &amp;amp; off", "", nullptr, {"Cut & off"}},
        {"empty items dropped", R"(<rss><channel><item><guid>x</guid></item><item><description>Only text</description></item></channel></rss>)",
         "", nullptr, {"Only text"}},
        {"entities in titles", R"(<rss><channel><title>A &amp;amp; B</title><item><title>&lt;b&gt;C&lt;/b&gt; &amp;amp; D</title></item></channel></rss>)",
         "A & B", nullptr, {"C & D"}},
        {"cdata title", "<rss><channel><item><title><![CDATA[<i>It</i> & more]]></title></item></channel></rss>", "", nullptr,
         {"It & more"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No content type is given, so the root element alone has to identify each document as a
        // feed.
        FeedDocument doc = parse_feed(c.doc, "", base());
        ASSERT_EQ(doc.kind, FeedDocument::Kind::Feed);
        const ParsedFeed& f = doc.feed;
        EXPECT_EQ(f.title, c.feed_title);
        EXPECT_EQ(f.link.value_or("-"), c.feed_link ? c.feed_link : "-");
        std::vector<std::string> titles;
        for (const auto& i : f.items) titles.push_back(i.title);
        EXPECT_EQ(titles, c.titles);
        // The row "atom self before plain link" has no items, and calling front on an empty vector
        // is undefined.
        if (f.items.empty()) continue;
        const FeedItem& i = f.items.front();
        if (c.first_link) { EXPECT_EQ(i.link.value_or("-"), c.first_link); }
        if (c.first_id) { EXPECT_EQ(i.id, c.first_id); }
        if (c.first_author) { EXPECT_EQ(i.author.value_or("-"), c.first_author); }
        if (c.first_image) { EXPECT_EQ(i.image.value_or("-"), c.first_image); }
        if (c.first_date) { EXPECT_EQ(i.date.value_or("-"), c.first_date); }
        EXPECT_EQ(i.files.size(), c.first_files);
    }
}

// A title that is text keeps every character; only a title written as HTML loses its tags.
TEST(ParseXmlFeed, TitlesLoseMarkupOnlyWhenTheyAreMarkup) {
    struct Case {
        const char* name;
        const char* doc;
        const char* feed_title;
        const char* entry_title;
    };
    // The type attribute decides how often a title is decoded. As Atom text, "x &amp;lt; y" is
    // decoded once by XML and stays "x &lt; y". As HTML, it is decoded again and tags are removed.
    // In RSS a title is treated as HTML, so the blink tag disappears and leaves the two blanks
    // that stood around it.
    const Case cases[] = {
        {"atom text titles",
         R"(<feed xmlns="http://www.w3.org/2005/Atom"><title type="text">Notes on &lt;html&gt;</title><entry><id>1</id>
            <title type="text">History of the &lt;blink&gt; tag</title></entry></feed>)",
         "Notes on <html>", "History of the <blink> tag"},
        {"atom titles are text by default",
         R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>a &lt; b</title><entry><id>1</id><title>x &amp;lt; y</title></entry></feed>)",
         "a < b", "x &lt; y"},
        {"atom html titles",
         R"(<feed xmlns="http://www.w3.org/2005/Atom"><title type="html">&lt;b&gt;Bold&lt;/b&gt; feed</title><entry><id>1</id>
            <title type="html">The &lt;em&gt;best&lt;/em&gt; &amp;amp; more</title></entry></feed>)",
         "Bold feed", "The best & more"},
        {"atom xhtml titles keep an escaped <",
         R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>1</id><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">1 &lt; 2 <b>always</b></div></title></entry></feed>)",
         "", "1 < 2 always"},
        {"the same entry in an RSS item is HTML",
         R"(<rss><channel><title>C</title><item><title>History of the &lt;blink&gt; tag</title></item></channel></rss>)", "C",
         "History of the  tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the XML reader directly, which skips the decision about the kind of document and
        // returns the feed itself.
        const ParsedFeed f = parse_xml_feed(c.doc, base());
        EXPECT_EQ(f.title, c.feed_title);
        ASSERT_EQ(f.items.size(), 1u);
        EXPECT_EQ(f.items[0].title, c.entry_title);
    }
}

// The same book file named by many enclosures or attachments of one entry is listed once,
// in the order first met (bench/feeds.cpp times 150,000 of them).
TEST(ParseFeed, RepeatedEnclosuresAreFiledOnce) {
    // Both documents name 100 addresses in three rounds of the loop. The RSS text names each
    // address twice per round, as enclosure and as link, which makes 600 mentions, and the JSON
    // text makes 300. Either way 100 files must remain.
    std::string rss = "<rss><channel><item><title>E</title>";
    std::string json = R"({"items":[{"id":"1","attachments":[)";
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i % 100);
        rss += "<enclosure url=\"/b/" + n + ".epub\" type=\"application/epub+zip\"/><link rel=\"enclosure\" href=\"/b/" +
               n + ".epub\"/>";
        // The comma goes before each element except the first, since JSON allows none after the
        // last. The attachments carry no mime type, so the extension .epub is what makes them
        // books.
        json += std::string(i ? "," : "") + R"({"url":"/b/)" + n + R"(.epub"})";
    }
    rss += "</item></channel></rss>";
    json += "]}]}";
    for (const std::string& doc : {rss, json}) {
        const FeedDocument d = parse_feed(doc, "", base());
        ASSERT_EQ(d.feed.items.size(), 1u);
        const auto& files = d.feed.items[0].files;
        ASSERT_EQ(files.size(), 100u);
        // Position i must hold the file numbered i. This proves the order of first appearance,
        // which a sorted list would break by placing "10" before "2".
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(files[i].url, "https://example.org/b/" + std::to_string(i) + ".epub");
    }
}

// XHTML content arrives as real child elements and not as escaped text, so the reader has to
// gather the text across nested tags. Nothing is inserted where one paragraph ends and the next
// begins, hence "twothree" in the expected summary.
TEST(ParseXmlFeed, AtomXhtmlContentGivesTheTextOfItsChildren) {
    const char* doc = R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><title>E</title>
        <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>One <b>two</b></p><p>three</p></div></content></entry></feed>)";
    ParsedFeed f = parse_xml_feed(doc, base());
    ASSERT_EQ(f.items.size(), 1u);
    EXPECT_EQ(f.items[0].summary.value_or("-"), "One twothree");
}

// A WordPress RSS 2.0 feed as the blog software writes it.
TEST(RealFeeds, WordPressRss) {
    const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"
	xmlns:content="http://purl.org/rss/1.0/modules/content/"
	xmlns:wfw="http://wellformedweb.org/CommentAPI/"
	xmlns:dc="http://purl.org/dc/elements/1.1/"
	xmlns:atom="http://www.w3.org/2005/Atom"
	xmlns:sy="http://purl.org/rss/1.0/modules/syndication/"
	xmlns:slash="http://purl.org/rss/1.0/modules/slash/">
<channel>
	<title>Tiny Press</title>
	<atom:link href="https://tiny.example/feed/" rel="self" type="application/rss+xml" />
	<link>https://tiny.example</link>
	<description>Small books, &amp; news</description>
	<lastBuildDate>Tue, 02 Jan 2024 10:00:00 +0000</lastBuildDate>
	<language>en-US</language>
	<sy:updatePeriod>hourly</sy:updatePeriod>
	<generator>https://wordpress.org/?v=6.4.2</generator>
<image>
	<url>https://tiny.example/wp-content/uploads/icon-32x32.png</url>
	<title>Tiny Press</title>
	<link>https://tiny.example</link>
	<width>32</width>
</image>
	<item>
		<title>New edition of &#8220;Walden&#8221;</title>
		<link>https://tiny.example/2024/01/walden/</link>
		<comments>https://tiny.example/2024/01/walden/#respond</comments>
		<dc:creator><![CDATA[Jo Editor]]></dc:creator>
		<pubDate>Tue, 02 Jan 2024 09:00:00 +0000</pubDate>
		<category><![CDATA[Books]]></category>
		<guid isPermaLink="false">https://tiny.example/?p=123</guid>
		<description><![CDATA[Our new edition is out. [&#8230;]]]></description>
		<content:encoded><![CDATA[<p><img src="https://tiny.example/wp-content/uploads/walden.jpg" alt="" /></p><p>Our new edition is out.</p>]]></content:encoded>
		<wfw:commentRss>https://tiny.example/2024/01/walden/feed/</wfw:commentRss>
		<slash:comments>0</slash:comments>
		<enclosure url="https://tiny.example/wp-content/uploads/walden.epub" length="12345" type="application/epub+zip" />
	</item>
	</channel>
</rss>)";
    // The document holds several decoys: an atom:link to the feed itself before the real link, a
    // channel image with its own title and link, and a comment feed address inside the item.
    FeedDocument d = parse_feed(doc, "application/rss+xml; charset=UTF-8", base());
    ASSERT_EQ(d.kind, FeedDocument::Kind::Feed);
    EXPECT_EQ(d.feed.title, "Tiny Press");
    // The feed writes the address without a final slash. The expected value has one because the
    // link passes through the address parser and is stored in its normal form.
    EXPECT_EQ(d.feed.link.value_or("-"), "https://tiny.example/");
    EXPECT_EQ(d.feed.description.value_or("-"), "Small books, & news");
    ASSERT_EQ(d.feed.items.size(), 1u);
    const FeedItem& i = d.feed.items[0];
    EXPECT_EQ(i.title, "New edition of \u201cWalden\u201d");
    // The guid is marked as no permalink but still serves as the id, while the link comes from the
    // link element.
    EXPECT_EQ(i.id, "https://tiny.example/?p=123");
    EXPECT_EQ(i.link.value_or("-"), "https://tiny.example/2024/01/walden/");
    EXPECT_EQ(i.date.value_or("-"), "Tue, 02 Jan 2024 09:00:00 +0000");
    EXPECT_EQ(i.author.value_or("-"), "Jo Editor");
    // The description wins over content:encoded. Its character reference sits in CDATA, where XML
    // leaves it alone, so it becomes an ellipsis only when the text is read as HTML.
    EXPECT_EQ(i.summary.value_or("-"), "Our new edition is out. [\u2026]");
    // The description contains no picture, so the image is taken from the first img of
    // content:encoded.
    EXPECT_EQ(i.image.value_or("-"), "https://tiny.example/wp-content/uploads/walden.jpg");
    ASSERT_EQ(i.files.size(), 1u);
    EXPECT_EQ(i.files[0].label, "EPUB");
    EXPECT_EQ(i.files[0].mime, "application/epub+zip");
}

// A Blogger Atom feed: ids are tag URIs, the alternate link names the post.
TEST(RealFeeds, BloggerAtom) {
    const char* doc = R"(<?xml version='1.0' encoding='UTF-8'?><?xml-stylesheet href="http://www.blogger.com/styles/atom.css" type="text/css"?><feed xmlns='http://www.w3.org/2005/Atom' xmlns:openSearch='http://a9.com/-/spec/opensearchrss/1.0/' xmlns:blogger='http://schemas.google.com/blogger/2008' xmlns:georss='http://www.georss.org/georss' xmlns:gd="http://schemas.google.com/g/2005" xmlns:thr='http://purl.org/syndication/thread/1.0'><id>tag:blogger.com,1999:blog-42</id><updated>2024-02-01T10:00:00.000-08:00</updated><title type='text'>Reading Notes</title><subtitle type='html'>Notes on &lt;i&gt;books&lt;/i&gt;</subtitle><link rel='http://schemas.google.com/g/2005#feed' type='application/atom+xml' href='https://notes.example/feeds/posts/default'/><link rel='self' type='application/atom+xml' href='https://www.blogger.com/feeds/42/posts/default'/><link rel='alternate' type='text/html' href='https://notes.example/'/><author><name>Kim</name><uri>https://www.blogger.com/profile/1</uri><email>noreply@blogger.com</email><gd:image rel='http://schemas.google.com/g/2005#thumbnail' width='16' height='16' src='https://img1.blogblog.com/img/b16-rounded.gif'/></author><generator version='7.00' uri='http://www.blogger.com'>Blogger</generator><openSearch:totalResults>2</openSearch:totalResults><entry><id>tag:blogger.com,1999:blog-42.post-1</id><published>2024-02-01T09:00:00.000-08:00</published><updated>2024-02-01T09:30:00.000-08:00</updated><title type='text'>First</title><content type='html'>&lt;div&gt;A &lt;b&gt;bold&lt;/b&gt; start.&lt;/div&gt;</content><link rel='replies' type='application/atom+xml' href='https://notes.example/feeds/1/comments/default' title='Post Comments'/><link rel='edit' type='application/atom+xml' href='https://www.blogger.com/feeds/42/posts/default/1'/><link rel='alternate' type='text/html' href='https://notes.example/2024/02/first.html' title='First'/><author><name>Kim</name><email>noreply@blogger.com</email></author><media:thumbnail xmlns:media="http://search.yahoo.com/mrss/" url="https://blogger.example/s72-c/pic.jpg" height="72" width="72"/><thr:total>0</thr:total></entry><entry><id>tag:blogger.com,1999:blog-42.post-2</id><published>2024-01-01T09:00:00.000-08:00</published><title type='text'></title><content type='html'>Untitled note</content><link rel='alternate' type='text/html' href='https://notes.example/2024/01/blog-post.html' title=''/></entry></feed>)";
    FeedDocument d = parse_feed(doc, "application/atom+xml; charset=UTF-8", base());
    ASSERT_EQ(d.kind, FeedDocument::Kind::Feed);
    EXPECT_EQ(d.feed.title, "Reading Notes");
    // Two links with other rel values stand before the alternate one. Taking simply the first link
    // would give the address of the posts feed.
    EXPECT_EQ(d.feed.link.value_or("-"), "https://notes.example/");
    EXPECT_EQ(d.feed.description.value_or("-"), "Notes on books");
    ASSERT_EQ(d.feed.items.size(), 2u);
    const FeedItem& a = d.feed.items[0];
    EXPECT_EQ(a.id, "tag:blogger.com,1999:blog-42.post-1");
    EXPECT_EQ(a.title, "First");
    EXPECT_EQ(a.link.value_or("-"), "https://notes.example/2024/02/first.html");
    // The entry has both dates, and published stands before updated, so the first one is kept.
    EXPECT_EQ(a.date.value_or("-"), "2024-02-01T09:00:00.000-08:00");
    EXPECT_EQ(a.summary.value_or("-"), "A bold start.");
    EXPECT_EQ(a.author.value_or("-"), "Kim");
    EXPECT_EQ(a.image.value_or("-"), "https://blogger.example/s72-c/pic.jpg");
    // The title element is present but empty and is treated like a missing one: the title comes
    // from the content text.
    EXPECT_EQ(d.feed.items[1].title, "Untitled note");
}

// A podcast feed with iTunes and Media RSS elements: audio is no book, the artwork is the image.
TEST(RealFeeds, PodcastWithMediaRss) {
    const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" xmlns:media="http://search.yahoo.com/mrss/">
<channel><title>Read Aloud</title><link>https://pod.example/</link><itunes:author>Pod People</itunes:author>
<itunes:image href="https://pod.example/art.jpg"/>
<item><title>Episode 1</title><itunes:author>Sam</itunes:author><guid>ep-1</guid>
<enclosure url="https://cdn.pod.example/ep1.mp3" length="1" type="audio/mpeg"/>
<media:content url="https://cdn.pod.example/ep1.mp3" type="audio/mpeg" medium="audio"/>
<media:content url="https://cdn.pod.example/ep1-cover.jpg" medium="image"/>
<itunes:image href="https://pod.example/ep1.jpg"/>
<itunes:summary>Chapter one, read aloud.</itunes:summary><pubDate>Wed, 03 Jan 2024 06:00:00 GMT</pubDate></item>
</channel></rss>)";
    FeedDocument d = parse_feed(doc, "application/xml", base());
    ASSERT_EQ(d.kind, FeedDocument::Kind::Feed);
    ASSERT_EQ(d.feed.items.size(), 1u);
    const FeedItem& i = d.feed.items[0];
    EXPECT_EQ(i.id, "ep-1");
    // The channel has an author of its own, Pod People, which must not replace the one given in
    // the item.
    EXPECT_EQ(i.author.value_or("-"), "Sam");
    EXPECT_TRUE(i.files.empty());
    // The item has no link element, and its guid "ep-1" is no web address, so it serves as id but
    // not as link.
    EXPECT_FALSE(i.link);
    // The audio entry of media:content is passed over, the cover marked as an image is taken, and
    // the itunes:image that follows no longer changes it because the first image stays.
    EXPECT_EQ(i.image.value_or("-"), "https://cdn.pod.example/ep1-cover.jpg");
    EXPECT_EQ(i.summary.value_or("-"), "Chapter one, read aloud.");
}

// The examples published with JSON Feed versions 1 and 1.1.
TEST(RealFeeds, JsonFeedExamples) {
    const char* v1 = R"({
    "version": "https://jsonfeed.org/version/1",
    "title": "My Example Feed",
    "home_page_url": "https://example.org/",
    "feed_url": "https://example.org/feed.json",
    "author": {"name": "Brent"},
    "items": [
        {
            "id": "2",
            "content_text": "This is a second item.",
            "url": "https://example.org/second-item"
        },
        {
            "id": "1",
            "content_html": "<p>Hello, world!</p>",
            "url": "https://example.org/initial-post",
            "author": {"name": "Brent Simmons"},
            "attachments": [{"url": "https://example.org/book.epub", "mime_type": "application/epub+zip"},
                            {"url": "https://example.org/ep.m4a", "mime_type": "audio/x-m4a"}]
        }
    ]
})";
    FeedDocument d = parse_feed(v1, "application/json", base());
    ASSERT_EQ(d.kind, FeedDocument::Kind::Feed);
    EXPECT_EQ(d.feed.title, "My Example Feed");
    EXPECT_EQ(d.feed.link.value_or("-"), "https://example.org/");
    ASSERT_EQ(d.feed.items.size(), 2u);
    EXPECT_EQ(d.feed.items[0].id, "2");
    // The item has no title, so its text supplies one. At 22 characters it is short enough to be
    // used uncut.
    EXPECT_EQ(d.feed.items[0].title, "This is a second item.");
    EXPECT_EQ(d.feed.items[0].link.value_or("-"), "https://example.org/second-item");
    EXPECT_EQ(d.feed.items[1].summary.value_or("-"), "Hello, world!");
    // The item's own author takes precedence over the Brent named at the top of the feed.
    EXPECT_EQ(d.feed.items[1].author.value_or("-"), "Brent Simmons");
    // Two attachments are given, but the m4a is audio and is not filed.
    ASSERT_EQ(d.feed.items[1].files.size(), 1u);
    EXPECT_EQ(d.feed.items[1].files[0].label, "EPUB");

    const char* v11 = R"({
    "version": "https://jsonfeed.org/version/1.1",
    "user_comment": "This is a podcast feed.",
    "title": "The Record",
    "home_page_url": "http://therecord.example/",
    "description": "  A show   about books.  ",
    "authors": [{"name": "Chris"}],
    "items": [
        {
            "id": 7,
            "title": "Special #1",
            "url": "https://www.example.org/special-1",
            "external_url": "https://other.example/",
            "content_text": "Chris has a special.",
            "summary": "Special.",
            "date_published": "2014-05-09T14:04:00-07:00",
            "image": "  ",
            "banner_image": "https://example.org/banner.png",
            "authors": [{"url": "https://a.example/"}],
            "author": {"name": "Old Form"},
            "attachments": [{"url": "/special.pdf"}, {"mime_type": "application/pdf"}, "x"]
        },
        "not an object",
        {"url": "ftp://example.org/x", "external_url": "https://example.org/ext", "title": " "}
    ]
})";
    // The same variable takes the second result, which destroys the items of the first. No
    // reference into them may be kept beyond this point, and the reference below is bound only
    // afterwards.
    d = parse_feed(v11, "", base());
    ASSERT_EQ(d.kind, FeedDocument::Kind::Feed);
    EXPECT_EQ(d.feed.description.value_or("-"), "A show about books.");
    // The bare string among the items still counts as an entry, an empty one, so three are
    // expected and the last keeps index 2.
    ASSERT_EQ(d.feed.items.size(), 3u);
    const FeedItem& a = d.feed.items[0];
    EXPECT_EQ(a.id, "https://www.example.org/special-1");  // a numeric id counts as absent
    EXPECT_EQ(a.summary.value_or("-"), "Special.");
    EXPECT_EQ(a.date.value_or("-"), "2014-05-09T14:04:00-07:00");
    // The image value consists of blanks and counts as missing, so the banner image is used.
    EXPECT_EQ(a.image.value_or("-"), "https://example.org/banner.png");
    // The authors list is present, but its only member has no name, so the older author object is
    // consulted.
    EXPECT_EQ(a.author.value_or("-"), "Old Form");
    // Only the first attachment yields a file. The second has no url and the third is not an
    // object, and both are skipped without losing the entry.
    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0].url, "https://example.org/special.pdf");
    // The file was recognised by its extension .pdf. The mime field reports only what the feed
    // stated, so it stays empty.
    EXPECT_EQ(a.files[0].mime, "");
    EXPECT_EQ(d.feed.items[1].id, "|");
    EXPECT_EQ(d.feed.items[1].title, "");
    EXPECT_FALSE(d.feed.items[2].link);  // the first source does not resolve, the second is not tried
}

// Several checks parse at once; the shared pattern is made once.
TEST(ParseFeed, RunsOnSeveralThreadsAtOnce) {
    // The description holds an escaped img tag so that each thread has to search HTML for an
    // image, the step that uses the shared pattern.
    const std::string doc =
        "<rss><channel><item><title>A</title><description>&lt;img src=\"/a.png\"&gt;</description></item></channel></rss>";
    std::vector<std::jthread> threads;
    // The vector has its full size before the first thread starts. Each thread writes only its own
    // element, so no lock is needed and nothing is moved while they run.
    std::vector<std::string> images(8);
    // The counter t is captured by value because it changes while the threads run. A parse without
    // items would make at throw, and an exception leaving a thread ends the whole program, whereas
    // a missing image only leaves an empty string for the check below.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { images[t] = parse_feed(doc, "", base()).feed.items.at(0).image.value_or(""); });
    // Destroying a jthread joins it, so after this line the results are complete. Without it the
    // loop below would read strings still being written, and images, declared later than threads,
    // would be destroyed before the threads were joined.
    threads.clear();
    for (const auto& i : images) EXPECT_EQ(i, "https://example.org/a.png");
}

}  // namespace
}  // namespace orvel::web
