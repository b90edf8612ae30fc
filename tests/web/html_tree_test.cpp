/*
 * Runs small pages and a few very large ones through the tree builder, the text measures, the
 * streaming tokenizer, the metadata reader and the address resolver, and compares the results with
 * written values or with a second way of computing them. The helpers keep the tables short: render
 * turns a tree into one string that shows its nesting, and metadata builds the tree and reads the
 * page data in one call. One-pass measures are held against direct walks over the same tree, and
 * streamed tokens against the whole token list. One test reads fixture pages below
 * ORVEL_SOURCE_DIR; the others carry their input in the code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "util/markup.h"
#include "util/unicode.h"
#include "web/html_tree.h"
#include "web/page_metadata.h"
#include "web/page_url.h"

using namespace orvel::web;

namespace {

// The tree below the root in a compact form: name(children) and "text".
std::string render(const HtmlTree& tree, NodeIndex n = 0) {
    // Calls itself once per level, which suits the short rows of the repair table. The tests with
    // 200,000 open elements measure the tree instead of rendering it.
    std::string out;
    for (NodeIndex c : tree[n].children) {
        const HtmlNode& node = tree[c];
        // Text is quoted node by node, so two text nodes side by side would print as "a""b". A row
        // that expects "ab" therefore also proves that the pieces were joined into one node.
        if (node.name == "#text") {
            out += "\"" + node.text + "\"";
            continue;
        }
        out += node.name;
        // An element without children gets no parentheses, so a void br and a div that was opened
        // and left empty both print as a bare name.
        if (!node.children.empty()) out += "(" + render(tree, c) + ")";
    }
    return out;
}

// The parse result is dereferenced without a check, so a caller must pass an address that parses.
// The host of the default address is why tables without a site name expect "example.com".
orvel::util::Url page(std::string_view u = "https://www.example.com/news/story.html?id=7") {
    return *orvel::util::Url::parse(u);
}

PageMetadata metadata(std::string_view html, std::string_view url = "https://www.example.com/news/story.html?id=7") {
    const HtmlTree tree = build_html_tree(html);
    return extract_page_metadata(html, tree, page(url));
}

}  // namespace

// A row pairs markup with the rendered tree it must give. The rows fall into three groups: start
// tags that end an open element, end tags that close more or less than their own element, and
// names or tags that leave no node.
TEST(HtmlTree, RepairRules) {
    struct Case { const char* in; const char* out; };
    // In the nested table row, the inner end tag closes the inner cell, row and table at once, so
    // "x" lands in the outer cell; the last tr then closes that cell and its row and opens an
    // empty one. A new li reaches through a div to end the open li, but an inner ul holds it back,
    // which keeps nested lists nested. An end tag with no open partner is dropped, so the text
    // around a stray p end tag becomes "ab".
    for (auto [in, out] : std::initializer_list<Case>{
             {"<p>one<p>two", "p(\"one\")p(\"two\")"},
             {"<div><p>a<div>b</div></div>", "div(p(\"a\")div(\"b\"))"},
             {"<ul><li>a<li>b</ul>", "ul(li(\"a\")li(\"b\"))"},
             {"<ul><li>a<ul><li>b<li>c</ul></ul>", "ul(li(\"a\"ul(li(\"b\")li(\"c\"))))"},
             {"<table><tr><td>1<td>2<tr><td>3</table>", "table(tr(td(\"1\")td(\"2\"))tr(td(\"3\")))"},
             {"<table><tr><th>h<td>d</table>", "table(tr(th(\"h\")td(\"d\")))"},
             {"<table><tbody><tr><td>a<tr><td>b</tbody></table>", "table(tbody(tr(td(\"a\"))tr(td(\"b\"))))"},
             {"<table><td>a<td>b</table>", "table(td(\"a\")td(\"b\"))"},
             {"<table><tr><td><table><tr><td>in</table>x<tr>", "table(tr(td(table(tr(td(\"in\")))\"x\"))tr)"},
             {"<dl><dt>t<dd>d<dt>u</dl>", "dl(dt(\"t\")dd(\"d\")dt(\"u\"))"},
             {"<select><option>a<option>b</select>", "select(option(\"a\")option(\"b\"))"},
             {"<div><span>a</div>b", "div(span(\"a\"))\"b\""},
             {"<div>a</p>b</div>", "div(\"ab\")"},
             {"a<br>b<img src=\"x\">c", "\"a\"br\"b\"img\"c\""},
             {"<div/>after", "div\"after\""},
             {"one<!-- gone -->two", "\"onetwo\""},
             {"<p>a<h2>b</h2>", "p(\"a\")h2(\"b\")"},
             {"<span><p>x</span>y", "span(p(\"x\"))\"y\""},
             {"<p><span>a<div>b", "p(span(\"a\"div(\"b\")))"},  // only the top is looked at
             {"<div><li>x<li>y</div>", "div(li(\"x\")li(\"y\"))"},
             {"<li>a<div><li>b", "li(\"a\"div)li(\"b\")"},
             {"<ul><li>a<div><li>b", "ul(li(\"a\"div)li(\"b\"))"},
             {"</div>stray<p>x", "\"stray\"p(\"x\")"},
             {"<div><div>a</div>", "div(div(\"a\"))"},  // open at the end stays open
             {"<x:#text>a</x:#text>b<y:#root>", "\"ab\""},
         }) {
        EXPECT_EQ(render(build_html_tree(in)), out) << in;
    }
}

// The three nodes are the root at 0, the link at 1 and its text at 2. Tag and attribute names are
// found in lower case although the page writes them in capitals, and the entity in the text is
// decoded.
TEST(HtmlTree, NodeFields) {
    const HtmlTree tree = build_html_tree("<A HREF='/x' class=\"c\" href=\"/y\">t &amp; u</A>");
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[0].name, "#root");
    EXPECT_FALSE(tree[0].parent);
    const HtmlNode& a = tree[1];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(*a.parent, 0u);
    // The repeated attribute is kept in the list, hence three entries and not two. The lookup
    // below returns the first of them, "/x".
    ASSERT_EQ(a.attributes.size(), 3u);
    EXPECT_EQ(*attr_value(a, "href"), "/x");
    EXPECT_FALSE(attr_value(a, "id"));
    EXPECT_EQ(tree[2].text, "t & u");
    EXPECT_TRUE(tree[2].attributes.empty());
}

// The page mixes the inputs where a running count could drift from the real text: runs of white
// space, text split across elements, a link inside a link, an empty element, a paragraph of spaces
// and characters of several bytes.
TEST(HtmlTree, TextMeasuresAgreeWithCollectedText) {
    const HtmlTree tree = build_html_tree(
        "<div>  lead\n\n words <a href=x>link <b>bold</b></a>tail<p>a,b，c、d</p>"
        "<a>outer <a>inner</a></a><span></span><p>   </p>\xE4\xB8\xAD\xE6\x96\x87</div>");
    const TreeMeasures m(tree);
    // Every node is checked, not just the root, because a wrong carry between siblings can cancel
    // out higher up. The expected length is the collected text with its white space collapsed,
    // counted in characters and not bytes, so the two characters at the end of the div add two and
    // not six.
    for (NodeIndex i = 0; i < tree.size(); ++i) {
        std::string text;
        collect_text(tree, i, text);
        EXPECT_EQ(m.text_length(i), orvel::util::char_count(orvel::util::collapse_whitespace(text))) << i;
        EXPECT_EQ(m.text_length(i), text_length(tree, i)) << i;
        EXPECT_EQ(m.link_text_length(i), link_text_length(tree, i)) << i;
        EXPECT_EQ(m.first_img(i), has_img(tree, i)) << i;
    }
    const NodeIndex div = find_elements(tree, "div").front();
    std::string text;
    collect_text(tree, div, text);
    // Collecting keeps white space as written and puts nothing between elements, so "bold", "tail"
    // and the paragraph's "a" run together as "boldtaila". Collapsing is a separate step.
    EXPECT_EQ(text, "  lead\n\n words link boldtaila,b，c、d" "outer inner   \xE4\xB8\xAD\xE6\x96\x87");
    // The paragraph "a,b，c、d" holds one ASCII, one fullwidth and one ideographic comma, and each
    // counts as one.
    EXPECT_EQ(m.commas(div), 3u);
    // "link bold" (9), then the outer link "outer inner" (11) counted once with its inner link.
    EXPECT_EQ(m.link_text_length(div), 20u);
    // The last paragraph holds three spaces, which collapse to nothing. Its density must be
    // exactly 0.0, not the result of dividing by a zero length; the first link, being all link
    // text, gives 9 / 9.
    const NodeIndex empty_p = find_elements(tree, "p").back();
    EXPECT_EQ(m.text_length(empty_p), 0u);
    EXPECT_EQ(m.link_density(empty_p), 0.0);
    EXPECT_NEAR(m.link_density(find_elements(tree, "a").front()), 1.0, 1e-12);
}

// The div has an image of its own, but the one inside the span comes earlier in the page and must
// win. Asked about an image node, has_img returns that node itself.
TEST(HtmlTree, HasImgFindsTheFirstInDocumentOrder) {
    const HtmlTree tree = build_html_tree("<div><p>x</p><span><img src=a></span><img src=b></div><img src=c>");
    const auto imgs = find_elements(tree, "img");
    // Stops here if the count is wrong, since the checks below index the list up to 2.
    ASSERT_EQ(imgs.size(), 3u);
    EXPECT_EQ(has_img(tree, find_elements(tree, "div")[0]), imgs[0]);
    EXPECT_EQ(has_img(tree, imgs[2]), imgs[2]);
    EXPECT_FALSE(has_img(tree, find_elements(tree, "p")[0]));
}

// No time is asserted; a builder that searched the stack would show up as a test that hardly ends.
// With 100,000 stray span end tags against 200,000 open divs, that search would take about 20
// billion steps.
TEST(HtmlTree, DeepNestingAndStrayTagsStayCheap) {
    // 200,000 open divs, then stray end tags and list items that must not walk the stack.
    std::string html;
    for (int i = 0; i < 200'000; ++i) html += "<div>";
    html += "text";
    // The span end tag has no open partner and is ignored. The li closes with its own end tag, so
    // the items become siblings in the innermost div and do not deepen the tree.
    for (int i = 0; i < 100'000; ++i) html += "</span><li>x</li>";
    const HtmlTree tree = build_html_tree(html);
    const TreeMeasures m(tree);
    EXPECT_EQ(m.text_length(0), 4u + 100'000u);  // "textx...x" is one word
    std::string text;
    collect_text(tree, 0, text);
    EXPECT_EQ(text.size(), 4u + 100'000u);
    // Node 1 is the outermost div and holds the whole text, so the direct walk must also get
    // through the full depth.
    EXPECT_EQ(text_length(tree, 1), m.text_length(1));
    EXPECT_EQ(link_text_length(tree, 0), 0u);
}

// The sample packs in an attribute, an entity, a comment, a self-closing tag, a CDATA section with
// markup inside, and a "<" that starts no tag. The whole-list tokenizer is the reference.
TEST(MarkupTokenStream, GivesTheTokensOfTheWholeList) {
    const std::string text = "<p class='a'>x &amp; y<!-- c --><br/>z</p><![CDATA[<q>]]>< b";
    const auto all = orvel::util::next_markup_token(text);
    orvel::util::MarkupTokenStream stream(text);
    // One token object is reused for the whole stream, so a name, text or attribute left over from
    // the previous token would show as a difference.
    orvel::util::MarkupToken t;
    std::size_t n = 0;
    while (stream.next(t)) {
        // Guards the index: if the stream gives more tokens than the list, the test ends here
        // instead of reading past the end.
        ASSERT_LT(n, all.size());
        EXPECT_EQ(t.kind, all[n].kind);
        EXPECT_EQ(t.name, all[n].name);
        EXPECT_EQ(t.text, all[n].text);
        EXPECT_EQ(t.attributes.size(), all[n].attributes.size());
        EXPECT_EQ(t.self_closing, all[n].self_closing);
        ++n;
    }
    // Catches a stream that stops early, which the loop alone would accept. The next line checks
    // that a finished stream stays finished when asked again.
    EXPECT_EQ(n, all.size());
    EXPECT_FALSE(stream.next(t));
}

// Repeats the comparison on saved pages, whose markup is longer and less regular than the sample
// above. Attributes are compared by number, not by name or value.
TEST(MarkupTokenStream, SameTokensOnRealPages) {
    namespace fs = std::filesystem;
    std::size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/web/readability")) {
        std::ifstream in(entry.path() / "source.html", std::ios::binary);
        // An entry without a source.html is passed over and not counted as a page.
        if (!in) continue;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto all = orvel::util::next_markup_token(text);
        orvel::util::MarkupTokenStream stream(text);
        orvel::util::MarkupToken t;
        std::size_t n = 0;
        for (; stream.next(t); ++n) {
            ASSERT_LT(n, all.size()) << entry.path();
            ASSERT_EQ(t.kind, all[n].kind) << entry.path() << " token " << n;
            ASSERT_EQ(t.name, all[n].name) << entry.path() << " token " << n;
            ASSERT_EQ(t.text, all[n].text) << entry.path() << " token " << n;
            ASSERT_EQ(t.attributes.size(), all[n].attributes.size()) << entry.path() << " token " << n;
        }
        EXPECT_EQ(n, all.size()) << entry.path();
        ++pages;
    }
    // Without this minimum, a directory with no readable pages would pass with nothing compared.
    EXPECT_GE(pages, 4u);
}

TEST(MarkupTokenStream, CutsAtACharacterBoundary) {
    // "한" is three bytes: a cut inside it drops the whole character.
    const std::string text = "ab\xED\x95\x9C";
    struct Case { std::size_t length; const char* text; };
    // Length 2 ends just before the character, 3 and 4 fall inside it, 5 takes it whole, and 99
    // lies past the end and means the full text. All five give exactly one token.
    for (auto [length, expected] : std::initializer_list<Case>{
             {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xED\x95\x9C"}, {99, "ab\xED\x95\x9C"}}) {
        orvel::util::MarkupTokenStream stream(text, length);
        orvel::util::MarkupToken t;
        ASSERT_TRUE(stream.next(t)) << length;
        EXPECT_EQ(t.text, expected) << length;
        EXPECT_FALSE(stream.next(t));
    }
}

// Several entries compete here for the same field. The blank description yields to the Twitter
// one, an author that is a web address yields to "By Kim", and the published entry is used before
// the time element.
TEST(PageMetadata, MetaEntries) {
    const auto m = metadata(
        "<html lang=\"ko-KR\"><head><title>Ignored title</title>"
        "<meta property=\"OG:TITLE\" content=\"  The  Story - Example News \">"
        "<meta name=\"og:site_name\" content=\"Example News\">"
        "<meta name=\"description\" content=\"   \">"
        "<meta name=\"twitter:description\" content=\"Desc\">"
        "<meta property=\"article:author\" content=\"https://facebook.com/someone\">"
        "<meta name=\"byl\" content=\"By Kim\">"
        "<meta itemprop=\"datePublished\" content=\"2024-03-01\">"
        "<meta property=\"og:image\" content=\"/img/lead.jpg\">"
        "</head><body><time datetime=\"later\"></time></body></html>");
    // The property name matches in capitals, the white space is trimmed and collapsed, and " -
    // Example News" is cut because it equals the site name. The title element is not used.
    EXPECT_EQ(m.title, "The Story");
    EXPECT_EQ(m.site, "Example News");
    EXPECT_EQ(m.author, "By Kim");
    EXPECT_EQ(m.published, "2024-03-01");
    EXPECT_EQ(m.excerpt, "Desc");
    EXPECT_EQ(m.image, "https://www.example.com/img/lead.jpg");
    EXPECT_EQ(m.lang, "ko-KR");
}

// An expected nullopt means the field must stay unset, which is different from an empty string.
TEST(PageMetadata, ImageAndAuthorKeys) {
    struct Case { const char* html; std::optional<std::string> image; std::optional<std::string> author; };
    // In the first row "x" alone would resolve to an address under /news/, so expecting none shows
    // that the later og:image replaces the earlier. An address starting with "//" takes its scheme
    // from the page. The author rows take author over article:author, and article:author over byl.
    for (const auto& c : std::initializer_list<Case>{
             // A data address in og:image gives none, and twitter:image is not tried.
             {"<meta property=og:image content=x><meta property=\"og:image\" content=\"data:image/png;base64,AA\">"
              "<meta name=\"twitter:image\" content=\"https://cdn.example.com/t.jpg\">",
              std::nullopt, std::nullopt},
             {"<meta name=\"twitter:image\" content=\" //cdn.example.com/t.jpg \">", "https://cdn.example.com/t.jpg",
              std::nullopt},
             {"<meta name=\"author\" content=\"A\"><meta property=\"article:author\" content=\"B\">", std::nullopt, "A"},
             {"<meta property=\"article:author\" content=\"B\"><meta name=\"byl\" content=\"C\">", std::nullopt, "B"},
             // JSON-LD still supplies the image the meta entries could not.
             {"<meta property=\"og:image\" content=\"javascript:x\"><script type=\"application/ld+json\">"
              "{\"@type\":\"NewsArticle\",\"image\":[\"/a.png\",\"/b.png\"]}</script>",
              "https://www.example.com/a.png", std::nullopt},
         }) {
        const auto m = metadata(c.html);
        EXPECT_EQ(m.image, c.image) << c.html;
        EXPECT_EQ(m.author, c.author) << c.html;
    }
}

// The rows cover the shapes a JSON-LD block can take: a type given as text or as a list, an author
// given as an object or a list, and several items in an array or under "@graph".
TEST(PageMetadata, JsonLd) {
    struct Case { const char* json; std::optional<std::string> title; std::optional<std::string> author;
                  std::optional<std::string> site; };
    // A list of types counts if an article type is in it, while "WebPage" alone gives no title. An
    // empty headline falls back to name. Where two articles appear, the last one wins: "second"
    // and "a2". The author whose name is 7 is left out of "A, B", and a name that is a list gives
    // no author. Broken JSON gives nothing, and the site then comes from the host.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"@type":["WebPage","NewsArticle"],"headline":" H ","author":{"name":"Lee"}})", "H", "Lee", "example.com"},
             {R"({"@type":"BlogPosting","headline":"","name":"N","publisher":{"@type":"Organization","name":"Pub"}})", "N",
              std::nullopt, "Pub"},
             {R"({"@type":"Report","headline":"R","author":[{"name":"A"},{"name":"B"},{"name":7}]})", "R", "A, B",
              "example.com"},
             {R"({"@type":"WebPage","headline":"no"})", std::nullopt, std::nullopt, "example.com"},
             {R"({"@type":"WebPage","@graph":[{"@type":"Article","headline":"first"},{"@type":"Article","headline":"second"}]})",
              "second", std::nullopt, "example.com"},
             {R"([{"@type":"Article","headline":"a1"},{"@type":"Article","headline":"a2"}])", "a2", std::nullopt,
              "example.com"},
             {R"({"@type":"Article","headline":"x","author":{"name":["not","text"]}})", "x", std::nullopt, "example.com"},
             {R"({"@type":"Article", broken)", std::nullopt, std::nullopt, "example.com"},
         }) {
        // The tag is written awkwardly on purpose: another attribute first, TYPE in capitals,
        // spaces around the equals sign and a space in the end tag. Every row thus also checks
        // that such a block is found.
        const std::string html = std::string("<script data-x='1' TYPE = 'application/ld+json'>") + c.json + "</script >";
        const auto m = metadata(html);
        EXPECT_EQ(m.title, c.title) << c.json;
        EXPECT_EQ(m.author, c.author) << c.json;
        EXPECT_EQ(m.site, c.site) << c.json;
    }
}

// The first block is well-formed JSON, so it is its 300 nested arrays that get it refused. Its
// headline stands before them and is still lost, which shows that a block is taken whole or not at
// all.
TEST(PageMetadata, JsonLdTooDeepIsSkippedAndOthersStillRead) {
    std::string deep = "{\"@type\":\"Article\",\"headline\":\"deep\",\"x\":";
    for (int i = 0; i < 300; ++i) deep += "[";
    for (int i = 0; i < 300; ++i) deep += "]";
    deep += "}";
    const auto m = metadata("<script type=\"application/ld+json\">" + deep +
                            "</script><script type=application/ld+json>{\"@type\":\"Article\",\"datePublished\":\"d\"}"
                            "</script>");
    EXPECT_FALSE(m.title);
    EXPECT_EQ(m.published, "d");
}

// The starts form about 1.6 MB of text with a single end tag. Looking ahead from each start to the
// end would read some 160 billion bytes, so finding the one block quickly depends on passing over
// the page once.
TEST(PageMetadata, JsonLdScriptsScanIsLinear) {
    std::string html;
    for (int i = 0; i < 200'000; ++i) html += "<script ";
    html += "type=\"application/ld+json\">{\"@type\":\"Article\",\"headline\":\"found\"}</script>";
    const auto blocks = json_ld_scripts(html);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], "{\"@type\":\"Article\",\"headline\":\"found\"}");
    // An attribute whose name merely ends in "type" must not mark a script as JSON-LD.
    EXPECT_TRUE(json_ld_scripts("<script datatype=\"application/ld+json\">{}</script>").empty());
}

// With few or no meta entries, the values come from the title, time and html elements and from the
// host of the address.
TEST(PageMetadata, ElementFallbacksAndTitleCleanUp) {
    struct Case { const char* html; const char* url; std::optional<std::string> title; std::optional<std::string> site;
                  std::optional<std::string> published; std::optional<std::string> lang; };
    for (const auto& c : std::initializer_list<Case>{
             {"<title> A \n story - example.com</title>", "https://www.www.example.com/", "A story", "example.com",
              std::nullopt, std::nullopt},
             {"<title>example.com - A story</title>", "https://example.com/", "example.com - A story", "example.com",
              std::nullopt, std::nullopt},
             {"<meta property=\"og:site_name\" content=\"Site\"><title>T — Site</title>", "https://e.org/", "T", "Site",
              std::nullopt, std::nullopt},
             {"<meta property=\"og:site_name\" content=\"Site\"><title>T | Other</title>", "https://e.org/", "T | Other",
              "Site", std::nullopt, std::nullopt},
             {"<time datetime=\"\">x</time><time datetime=\"2020\">", "https://e.org/", std::nullopt, "e.org", "",
              std::nullopt},
             {"<time>x</time><time datetime=\"2020\">", "https://e.org/", std::nullopt, "e.org", std::nullopt, std::nullopt},
             {"<html lang=\" \"><p>no title</p>", "https://www./", std::nullopt, "", std::nullopt, std::nullopt},
             {"<html lang=\"en_US\">", "https://e.org/", std::nullopt, "e.org", std::nullopt, "en_US"},
         }) {
        const auto m = metadata(c.html, c.url);
        EXPECT_EQ(m.title, c.title) << c.html;
        EXPECT_EQ(m.site, c.site) << c.html;
        EXPECT_EQ(m.published, c.published) << c.html;
        EXPECT_EQ(m.lang, c.lang) << c.html;
    }
}

TEST(ResolveUrl, ResolveKeepsOnlyWebAddresses) {
    // The base has a query and a fragment so that the rows can show which parts a reference
    // inherits.
    const orvel::util::Url base = page("https://example.com/a/b/c.html?q=1#frag");
    struct Case { const char* ref; std::optional<std::string> out; };
    // An empty reference keeps the path and query but drops "#frag"; "?z=2" replaces the query; a
    // fragment in the reference itself stays. Scheme and host come out in lower case. Addresses
    // with a scheme other than http or https give none, even a valid ftp one.
    for (const auto& c : std::initializer_list<Case>{
             {"  /img/x.png  ", "https://example.com/img/x.png"},
             {"", "https://example.com/a/b/c.html?q=1"},
             {"../d.html", "https://example.com/a/d.html"},
             {"e.html#top", "https://example.com/a/b/e.html#top"},
             {"?z=2", "https://example.com/a/b/c.html?z=2"},
             {"//cdn.example.org/p.jpg", "https://cdn.example.org/p.jpg"},
             {"HTTP://Other.EXAMPLE/x", "http://other.example/x"},
             {"javascript:alert(1)", std::nullopt},
             {"data:image/png;base64,AA", std::nullopt},
             {"mailto:a@b.c", std::nullopt},
             {"ftp://example.com/f", std::nullopt},
         }) {
        EXPECT_EQ(resolve_url(base, c.ref), c.out) << c.ref;
    }
}

TEST(HtmlTree, MeasuresMatchOnTagSoup) {
    // Pages of random fragments (a fixed seed, so a failure repeats): the one-pass measures must
    // give what the direct walks give for every node.
    const char* fragments[] = {"<div>", "</div>", "<p>", "</p>", "<a href=\"x\">", "</a>", "<li>", "<ul>", "</ul>",
                               "<table>", "<tr>", "<td>", "</table>", "<img src=\"i\">", "<br>", "<span>", "</span>",
                               " ", "word", "a,b", "\xE3\x80\x81", "  \n ", "<!-- c -->", "&amp;", "<x:#text>", "<dl><dt>",
                               "<dd>", "<h1>", "</h1>", "<p/>", "\xE2\x80\x83", "</li>", "<section>", "\xF0\x9F\x98\x80"};
    // The sequence must not depend on the platform: unsigned 32-bit arithmetic wraps in a defined
    // way, which the standard's own random helpers do not promise for their distributions.
    std::uint32_t seed = 12345;
    // Steps the seed, then returns 15 of its upper bits, 0 to 32767. The low bits of such a
    // generator repeat after very few steps and would pick the same fragments in a cycle.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int page = 0; page < 300; ++page) {
        std::string html;
        const int n = static_cast<int>(next() % 120);
        for (int i = 0; i < n; ++i) html += fragments[next() % std::size(fragments)];
        const HtmlTree tree = build_html_tree(html);
        const TreeMeasures m(tree);
        for (NodeIndex i = 0; i < tree.size(); ++i) {
            ASSERT_EQ(m.text_length(i), text_length(tree, i)) << html << " node " << i;
            ASSERT_EQ(m.link_text_length(i), link_text_length(tree, i)) << html << " node " << i;
            ASSERT_EQ(m.first_img(i), has_img(tree, i)) << html << " node " << i;
            std::string text;
            collect_text(tree, i, text);
            // Counts the commas afresh from the collected text, so the measure is checked against
            // a separate method. Decoding moves pos forward, which is why the loop has no step of
            // its own.
            std::size_t commas = 0;
            for (std::size_t pos = 0; pos < text.size();) {
                const char32_t c = orvel::util::decode_utf8(text, pos);
                commas += c == U',' || c == U'\uFF0C' || c == U'\u3001';
            }
            ASSERT_EQ(m.commas(i), commas) << html << " node " << i;
            // The root has no parent to dereference, so the order check starts at node 1.
            if (i > 0) {
                ASSERT_LT(*tree[i].parent, i);  // parents come first: document order
            }
        }
    }
}
