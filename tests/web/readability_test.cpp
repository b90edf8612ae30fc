/*
 * Runs pages through the block stripper and the article extractor and checks which part of the
 * page is chosen, how it is written and what metadata comes with it. The extractor's result has
 * linked parts: content is the rewritten markup, text is its plain form, and images lists the
 * addresses that placeholders such as __IMG0__ stand for. Small pages come from tables and go
 * through extract, which supplies one fixed page address. Other tests generate very large pages,
 * decode a EUC-KR page first, or compare saved pages with the expected article by shared words.
 */
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "formats/decode.h"
#include "util/markup.h"
#include "util/unicode.h"
#include "web/readability.h"

using namespace orvel::web;
namespace fs = std::filesystem;

namespace {

// The rows rely on this being long enough, at 72 characters with two commas, to make its block the
// article. It is also searched for and compared as it stands, so it must hold no double spaces and
// no characters that are escaped in markup.
constexpr const char* k_long = "This is a long paragraph of article text, with commas, that scores well.";

const orvel::util::Url& base() {
    static const orvel::util::Url u = *orvel::util::Url::parse("https://example.com/post/1");
    return u;
}

ReadableArticle extract(std::string_view html) { return extract_readable(html, base()); }

// The parts are inserted as markup, without escaping. Head content is kept apart so that a row can
// give a title without touching the body.
std::string page(std::string_view head, std::string_view body) {
    return "<html><head>" + std::string(head) + "</head><body>" + std::string(body) + "</body></html>";
}

// A file that cannot be opened gives an empty string and no error. The fixture loop uses this to
// pass over incomplete directories.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Word-level F1 of two texts: their words (split at white space) as multisets.
double word_f1(std::string_view got, std::string_view want) {
    // Case is folded, but punctuation stays on its word, so "end." and "end" count as different
    // words.
    auto words = [](std::string_view text) {
        std::map<std::string, int> out;
        std::istringstream in{orvel::util::to_lower_full(text)};
        for (std::string w; in >> w;) ++out[w];
        return out;
    };
    // Each word adds the smaller of its two counts. For "the the cat" against "the cat cat" that
    // is 1 + 1 = 2 of 3 words either way, so precision, recall and the result are all 2/3.
    const auto g = words(got), w = words(want);
    int g_total = 0, w_total = 0, common = 0;
    for (auto& [k, n] : g) g_total += n;
    for (auto& [k, n] : w) {
        w_total += n;
        if (auto it = g.find(k); it != g.end()) common += std::min(n, it->second);
    }
    // An empty text would divide by zero below, and two texts with no word in common would give 0
    // / 0 in the last formula. Both cases count as no match.
    if (g_total == 0 || w_total == 0 || common == 0) return 0;
    const double precision = double(common) / g_total, recall = double(common) / w_total;
    return 2 * precision * recall / (precision + recall);
}

}  // namespace

// A closed block becomes one space, so that the words on its two sides do not run together.
TEST(StripBlocks, Cases) {
    struct Case { const char* in; const char* out; };
    // The tag name must match in full, so "scripts" stays. A script inside an svg goes with it,
    // and the pair leaves a single space. An end tag of another kind does not close a script. A
    // script with no end stays in the text, but the search goes on behind its start tag, so the
    // style after it is still removed.
    for (auto [in, out] : std::initializer_list<Case>{
             {"a<script>x</script>b", "a b"},
             {"a<SCRIPT type=x>x</Script \n>b", "a b"},
             {"a<scripts>x</scripts>b", "a<scripts>x</scripts>b"},
             {"a<script>x", "a<script>x"},
             {"<style>a</style><svg><script>y</script></svg>z", "  z"},
             {"<script>a</style>b</script>c", " c"},
             {"<script>a<style>b</style>c", "<script>a c"},
             {"<select><option>1</select>x<textarea>t</textarea>", " x "},
             {"<template>t</template><iframe src=x></iframe><canvas></canvas><object>o</object>", "    "},
         }) {
        EXPECT_EQ(strip_blocks(in), out) << in;
    }
}

TEST(StripBlocks, LargeAndUnclosedBlocks) {
    // A closed script of 9 MB is removed whole, as a short one is.
    std::string big = "<p>before</p><script>";
    // Large enough to show any limit on block size or on matching depth, which small rows would
    // not reach.
    big.append(9 * 1024 * 1024, 'v');
    big += "</script><p>after</p>";
    EXPECT_EQ(strip_blocks(big), "<p>before</p> <p>after</p>");
    // A million starts that never close: each one must not search the rest of the page again.
    std::string unclosed;
    // These starts make 7 MB of text. Searching to the end from each of them would read about 3.5
    // trillion bytes, so the test would not finish in practice.
    for (int i = 0; i < 1'000'000; ++i) unclosed += "<script";
    unclosed += "<style>x</style>";
    // The style block of 16 characters shrinks to one space, which makes the result 15 shorter.
    // The unclosed script starts must all remain.
    EXPECT_EQ(strip_blocks(unclosed).size(), unclosed.size() - 15);
}

TEST(Readability, ChoosesTheArticleBlock) {
    // Both lists hold pieces of the written content: has must appear and lacks must not. This
    // leaves the exact markup to the test of the written article.
    struct Case { const char* name; std::string html; std::vector<std::string> has; std::vector<std::string> lacks; };
    const std::string p = std::string("<p>") + k_long + "</p>";
    // The two paragraphs of the tie row have the same length and the same number of commas, so
    // only their order can decide. For widening, 200 extra characters beside the 72 of the
    // paragraph are enough to move up to the parent and 50 are not. A class with a negative and a
    // positive hint, such as "comment-content", is kept. A hidden div goes, but an image with the
    // hidden attribute is still written.
    const std::vector<Case> cases = {
        {"no candidate: the body's children", page("", "<p>short</p><div>tiny</div>"), {"<p>short</p><div>tiny</div>"}, {}},
        {"tie: the earlier block",
         page("", "<div><p>alpha text of the first block, in full, long.</p></div>"
                  "<div><p>omega text of the other block, in full, long.</p></div>"),
         {"alpha"}, {"omega"}},
        {"fullwidth and ideographic commas count",
         page("", "<div><p>短い文章，文章，文章、文章，文章、もう少し長くするための文字列です</p></div>"
                  "<div><p>no commas in this slightly longer paragraph text here</p></div>"),
         {"短い"}, {"no commas"}},
        {"widened to a parent with much more text",
         page("", "<div><div>" + p + "</div>" + std::string(200, 'w') + "</div>"), {std::string(200, 'w')}, {}},
        {"not widened when the parent adds little",
         page("", "<div><div>" + p + "</div>" + std::string(50, 'w') + "</div>"), {k_long}, {std::string(50, 'w')}},
        {"boilerplate and negative classes are neither scored nor written",
         page("", "<article>" + p + "<footer><p>footer text that is long enough to score</p></footer>"
                  "<nav><p>nav text that is long enough to score here</p></nav>"
                  "<aside><p>aside text that is long enough to score here</p></aside>"
                  "<div class=\"sidebar\"><p>sidebar text long enough to score here</p></div>"
                  "<div class=\"comment-content\"><p>both hints: kept and long enough</p></div></article>"),
         {k_long, "both hints"}, {"footer text", "nav text", "aside text", "sidebar text"}},
        {"hidden elements",
         page("", "<article>" + p + "<div aria-hidden=\"false\">shown</div><div aria-hidden=\"true\">gone1</div>"
                  "<div hidden=\"\">gone2</div><img hidden=\"hidden\" src=\"/h.jpg\"></article>"),
         {"shown", "__IMG0__"}, {"gone1", "gone2"}},
        {"a long header is written as a div, a short one dropped",
         page("", "<article>" + p + "<header>" + std::string(300, 'h') + "</header><header>short head</header></article>"),
         {"<div>" + std::string(300, 'h') + "</div>"}, {"short head"}},
        {"a menu of short links is dropped, the same with a picture kept",
         page("", "<article>" + p + "<div><a href=\"/1\">Home</a> <a href=\"/2\">About</a></div>"
                  "<div><a href=\"/3\">Pic</a><img src=\"/i.png\"></div></article>"),
         {"Pic", "__IMG0__"}, {"Home", "About"}},
    };
    for (const auto& c : cases) {
        const auto a = extract(c.html);
        // A failure prints the row name and the whole content, since the missing piece alone would
        // not tell which block was chosen.
        for (const auto& s : c.has) EXPECT_NE(a.content.find(s), std::string::npos) << c.name << "\n" << a.content;
        for (const auto& s : c.lacks) EXPECT_EQ(a.content.find(s), std::string::npos) << c.name << "\n" << a.content;
    }
}

// A blog post laid out in nested panels inside a column whose class names the page's sidebar,
// under a body whose classes name it too, as content systems with panel layouts write them.
std::string panel_layout_page(int paragraphs) {
    // Nine divs are open when the paragraphs start: two page wrappers, the column with its inner
    // div, and five levels of field markup. The text thus sits far below the elements whose
    // classes mention the sidebar.
    std::string body =
        "<a href=\"#main\" class=\"element-invisible\">Skip to main content</a>"
        "<nav><ul><li><a href=\"/issues\">Issues</a></li><li><a href=\"/news\">News</a></li></ul></nav>"
        "<div class=\"layout-with-sidebar-second\"><div class=\"panel-display panel-2col clearfix\">"
        "<div class=\"panel-panel panel-col-first\"><div class=\"inside\">"
        "<div class=\"panel-pane pane-node-title\"><h1>What the court decided</h1></div>"
        "<div class=\"panel-pane pane-entity-field\"><div class=\"pane-content\"><div class=\"field field-label-hidden\">"
        "<div class=\"field-items\"><div class=\"field-item even\">";
    // The number of paragraphs decides whether the page counts as long. They are numbered so that
    // a test can look for the first and the last one and notice an article that was cut short.
    for (int i = 0; i < paragraphs; ++i)
        body += "<p>Paragraph " + std::to_string(i) +
                " of the post: the court heard the case, weighed the arguments of both sides, and wrote its "
                "decision in plain words that readers can follow.</p>";
    // The seven end tags close everything from the field item out to the first column, which makes
    // the related column its neighbour. The five after the related list close that column and the
    // two page wrappers. Adding a level above means adding an end tag here.
    body += "</div></div></div></div></div></div></div>"
            "<div class=\"panel-panel panel-col-last\"><div class=\"inside\"><div class=\"panel-pane pane-related\">"
            "<h2>Related</h2><ul><li><a href=\"/r/1\">Related link one</a></li><li><a href=\"/r/2\">Related link two</a></li></ul>"
            "</div></div></div></div></div><footer><p>Copyright and contact details of the organisation.</p></footer>";
    // The title equals the heading in the page, and the body's own classes name the sidebar, so
    // judging the body by its classes would reject the whole page.
    return "<html><head><title>What the court decided</title></head><body class=\"html not-front one-sidebar "
           "sidebar-second node-type-blog\">" +
           body + "</body></html>";
}

// Twelve paragraphs and one paragraph share the same layout and differ in length alone, so the
// pair shows that the relaxed pass depends on the amount of text.
TEST(Readability, LongPagesRetryWithRelaxedCleaning) {
    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    std::string comments;
    // Twenty comments hold about 1,030 characters, more than the article's 654 below. Going by the
    // amount of text alone would therefore favour them.
    for (int i = 0; i < 20; ++i)
        comments += "<div class=\"comment\"><p>A reader's comment, long enough to score, number " + std::to_string(i) +
                    ".</p></div>";
    // Three copies joined by spaces give 218 characters a paragraph. The row uses three such
    // paragraphs, enough for the first result to stand.
    const std::string article = std::string("<p>") + k_long + " " + k_long + " " + k_long + "</p>";
    const std::vector<Case> cases = {
        {"article in panels under a sidebar column is found", panel_layout_page(12),
         {"Paragraph 0 of the post", "Paragraph 11 of the post"}, {"Related link", "Skip to main", "Copyright"}},
        // The first pass finds nothing in these panels; on a short page that stays so.
        {"a short page keeps what the first pass found", panel_layout_page(1), {}, {"Paragraph 0"}},
        {"an article found at first is not widened to its comments",
         page("", "<article>" + article + article + article + "</article><section class=\"comments\">" + comments +
                      "</section>"),
         {k_long}, {"A reader's comment"}},
    };
    for (const auto& c : cases) {
        // These rows look at the plain text, so class names or addresses in the markup cannot
        // cause a match.
        const auto a = extract(c.html);
        for (const auto& s : c.has) EXPECT_NE(a.text.find(s), std::string::npos) << c.name << "\n" << a.text;
        for (const auto& s : c.lacks) EXPECT_EQ(a.text.find(s), std::string::npos) << c.name << "\n" << a.text;
    }
}

// Compares the written markup character by character, so a change in escaping, attribute order or
// spacing fails here even if the page would look the same.
TEST(Readability, WritesTheArticle) {
    // The head and the article body are given apart. The images list must hold the addresses in
    // the order of their placeholders.
    struct Case { const char* name; std::string head; std::string body; std::string content; std::vector<std::string> images; };
    const std::string p = std::string("<p>") + k_long + "</p>";
    // A heading that repeats the title goes once, whatever its case and spacing; a heading that
    // merely contains the title goes only for longer titles, so "Short" does not remove "Short
    // story". A data address in src gives way to data-src, and srcset yields its largest entry,
    // 3x. An image with a width or height of 1 is dropped, one with 10 stays. Links to a fragment
    // or a script keep their words and lose the tag. Section becomes div, and empty paragraphs
    // vanish.
    const std::vector<Case> cases = {
        {"repeated title heading dropped once", "<title>Big News Today</title>",
         "<h1>big  news TODAY</h1>" + p + "<h1>Big News Today</h1>", p + "<h1>Big News Today</h1>", {}},
        {"without a title every h1 stays", "", "<h1>Head</h1>" + p, "<h1>Head</h1>" + p, {}},
        {"a heading holding a title of more than 8 characters", "<title>Big News Today</title>",
         "<h1>Big News Today: the details</h1>" + p, p, {}},
        {"a short title matches only when equal", "<title>Short</title>", "<h1>Short story</h1>" + p,
         "<h1>Short story</h1>" + p, {}},
        {"lazy sources", "",
         p + "<img src=\"data:image/gif;base64,R0\" data-src=\" /real.jpg \" alt='A \"q\"'>"
             "<img srcset=\"/s.jpg 1x, /m.jpg 2x, /l.jpg 3x\">",
         p + "<img src=\"__IMG0__\" alt=\"A &quot;q&quot;\"/><img src=\"__IMG1__\" alt=\"\"/>",
         {"https://example.com/real.jpg", "https://example.com/l.jpg"}},
        {"tracking pixels and duplicates", "",
         p + "<img src=\"/t.gif\" width=\"1\"><img src=\"/a.jpg\" width=\"10\"><img src=\"/a.jpg\" height=\"1\">"
             "<img src=\"/a.jpg\"><img src=\"javascript:x\">",
         p + "<img src=\"__IMG0__\" alt=\"\"/><img src=\"__IMG1__\" alt=\"\"/>",
         {"https://example.com/a.jpg", "https://example.com/a.jpg"}},
        {"links", "",
         "<p>" + std::string(k_long) + " <a href=\"#top\">anchor</a> <a href=\"javascript:void(0)\">js</a> "
             "<a href=\" MAILTO:x@y.z \">mail</a> <a href=\"../p?a=1&amp;b=2\">rel</a> <a>bare</a></p>",
         "<p>" + std::string(k_long) + " anchor js <a href=\"MAILTO:x@y.z\">mail</a> "
             "<a href=\"https://example.com/p?a=1&amp;b=2\">rel</a> bare</p>",
         {}},
        {"picture", "",
         p + "<picture><source srcset=\"/a.webp\"><img data-src=\"/pic.jpg\" src=\"/small.jpg\" alt=\"p\"></picture>",
         p + "<img src=\"__IMG0__\" alt=\"p\"/>", {"https://example.com/pic.jpg"}},
        {"unwrapped elements and attributes", "",
         "<p class=\"x\" style=\"s\">" + std::string(k_long) + " <span id=\"q\">b</span> <font color=\"red\">c</font>"
             "<br class=\"z\"><em title=\"t\">e</em></p><p></p><figure></figure><section>s</section>",
         "<p>" + std::string(k_long) + " b c<br/><em>e</em></p><div>s</div>", {}},
    };
    for (const auto& c : cases) {
        // The article element marks the block to be chosen, so these rows test the writing and not
        // the choice.
        const auto a = extract(page(c.head, "<article>" + c.body + "</article>"));
        EXPECT_EQ(a.content, c.content) << c.name;
        // A repeated address is listed twice, since entry 0 must belong to __IMG0__ and entry 1 to
        // __IMG1__. Merging them would shift the numbers of the images that follow.
        EXPECT_EQ(a.images, c.images) << c.name;
        // The plain text must be what one gets from the written content, so a part dropped from
        // one cannot linger in the other.
        EXPECT_EQ(a.text, orvel::util::collapse_whitespace(orvel::util::html_to_text(a.content))) << c.name;
    }
}

// Scripts are removed before the article is chosen, yet the title and author here exist only
// inside a script. Reading the metadata after that removal would lose both. The second script
// checks that ordinary code still stays out of the content.
TEST(Readability, JsonLdIsReadFromTheUnstrippedPage) {
    const auto a = extract(page("<script type=\"application/ld+json\">{\"@type\":\"NewsArticle\",\"headline\":\"From LD\","
                                "\"author\":{\"name\":\"Kim\"}}</script>",
                                std::string("<article><p>") + k_long + "</p></article><script>var hidden = 1;</script>"));
    EXPECT_EQ(a.meta.title, "From LD");
    EXPECT_EQ(a.meta.author, "Kim");
    // The block names no publisher and the head has no site entry, so the host is used.
    EXPECT_EQ(a.meta.site, "example.com");
    EXPECT_EQ(a.content.find("hidden"), std::string::npos);
    EXPECT_EQ(a.text, k_long);
}

TEST(Readability, EucKrPageDecodedThenExtracted) {
    // The menu column has commas and enough text to score, so its absence from the result depends
    // on its class name.
    const std::string utf8 = page("<meta charset=\"euc-kr\"><title>서울의 봄 - 한국일보</title>"
                                  "<meta property=\"og:site_name\" content=\"한국일보\">",
                                  "<div class=\"article-body\"><p>서울에 봄이 왔다. 벚꽃이 피고, 사람들이 거리로 나와 "
                                  "따뜻한 햇살을 즐겼다.</p><p>시민들은 공원에서 산책을 하며, 오랜만의 여유를 누렸다.</p>"
                                  "</div><div class=\"sidebar\"><p>많이 본 뉴스: 오늘의 날씨와 교통 정보, 그리고 광고</p></div>");
    UErrorCode status = U_ZERO_ERROR;
    // Twice the input size leaves ample room: a Hangul syllable takes three bytes in UTF-8 and two
    // in EUC-KR.
    std::string euc_kr(utf8.size() * 2, '\0');
    const int32_t n = ucnv_convert("EUC-KR", "UTF-8", euc_kr.data(), static_cast<int32_t>(euc_kr.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    // The status comes before the resize because the returned length describes the written bytes
    // only when the conversion succeeded.
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    euc_kr.resize(static_cast<std::size_t>(n));
    // If the conversion had changed nothing, decoding would prove nothing either.
    ASSERT_NE(euc_kr, utf8);
    const std::string decoded = orvel::formats::decode_as("EUC-KR", euc_kr);
    // Requires the full round trip to be lossless, so that a failure below points to the
    // extraction and not to the decoding.
    ASSERT_EQ(decoded, utf8);
    const auto a = extract(decoded);
    // The suffix goes because it equals the site name from the meta entry.
    EXPECT_EQ(a.meta.title, "서울의 봄");
    EXPECT_EQ(a.meta.site, "한국일보");
    // The two paragraphs meet without a space, since the end of a paragraph adds none to the plain
    // text.
    EXPECT_EQ(a.text, "서울에 봄이 왔다. 벚꽃이 피고, 사람들이 거리로 나와 따뜻한 햇살을 즐겼다."
                      "시민들은 공원에서 산책을 하며, 오랜만의 여유를 누렸다.");
}

TEST(Readability, HostilePagesFinish) {
    struct Case { const char* name; std::string html; };
    std::vector<Case> cases;
    {
        // The divs are never closed, so the paragraph lies 200,000 levels down. A step that called
        // itself once per level would be likely to run out of stack.
        std::string s;
        for (int i = 0; i < 200'000; ++i) s += "<div>";
        s += std::string("<p>") + k_long + "</p>";
        cases.push_back({"200,000 nested divs", std::move(s)});
    }
    {
        // The paragraphs have no end tags and are closed by the next one, which makes them
        // siblings under one parent. Going through the parent's whole text again for each of them
        // would mean 20,000 times 20,000 steps.
        std::string s;
        for (int i = 0; i < 20'000; ++i) s += "<p><a href=\"/x\">link</a>, text";
        cases.push_back({"20,000 paragraphs", std::move(s)});
    }
    for (const auto& c : cases) {
        // Asks just that the extraction ends and finds some text; which text it is belongs to the
        // other tests.
        const auto a = extract(c.html);
        EXPECT_FALSE(a.text.empty()) << c.name;
    }
}

// Scores the extracted text against a saved expected article, since real pages leave too many
// small differences for an exact comparison.
TEST(Readability, RealPagesExtract) {
    const fs::path dir = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/web/readability";
    ASSERT_TRUE(fs::is_directory(dir));
    std::size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_directory()) continue;
        const std::string source = read_file(entry.path() / "source.html");
        const std::string expected = read_file(entry.path() / "expected.html");
        // A page needs both files. Incomplete directories are passed over here, and the count at
        // the end keeps them from hiding an empty set of fixtures.
        if (source.empty() || expected.empty()) continue;
        ++pages;
        const auto a = extract_readable(source, *orvel::util::Url::parse("http://fakehost/test/page.html"));
        // The expected markup goes through the same steps as the extractor's text, so spacing
        // rules do not count as differences.
        const std::string want = orvel::util::collapse_whitespace(orvel::util::html_to_text(expected));
        const double f1 = word_f1(a.text, want);
        std::cout << "[ F1       ] " << entry.path().filename().string() << " " << f1 << "\n";
        // The bar is low and catches a wrong or largely missing article, not small changes.
        // Finding 15% of the expected words with nothing extra gives 0.3 / 1.15, about 0.26, and
        // fails. The printed values show smaller shifts.
        EXPECT_GT(f1, 0.3) << entry.path().filename();
    }
    EXPECT_GE(pages, 4u);
}

// Checks the metadata of saved pages against fixed values. The address is invented, so "fakehost"
// as the site means that the page named none itself.
TEST(Readability, RealPageMetadata) {
    struct Case { const char* page; const char* title; std::optional<std::string> site; std::optional<std::string> author;
                  std::optional<std::string> published; std::optional<std::string> lang; };
    // The dates show that a value is passed on in the form the page uses, be it a plain day or a
    // full time stamp. An expected nullopt means that the page must yield nothing for that field.
    for (const auto& c : std::initializer_list<Case>{
             {"001", "Get your Frontend JavaScript Code Covered | Code | Nicolas Perriault", "fakehost", std::nullopt,
              "2013-09-29", "en"},
             {"jsonld-graph-date-pick", "Primary Article Title", "Example News", "Jane Doe", "2026-09-08T11:26:35.000Z",
              "en"},
             // The title names a site other than the page's, so it keeps its suffix.
             {"title-en-dash", "Lorem ipsum dolor sit amet \u2013 My website", "fakehost", std::nullopt, std::nullopt,
              std::nullopt},
             {"missing-paragraphs", "Lorem ipsum dolor sit amet, consetetur sadipscing elitr, sed diam nonumy eirmod "
                                    "tempor invidunt", "fakehost", "Henri Sivonen", std::nullopt, "en"},
         }) {
        const fs::path dir = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/web/readability" / c.page;
        // A missing fixture would be read as an empty page and show up as a title mismatch, not as
        // an error about the file.
        const auto a = extract_readable(read_file(dir / "source.html"), *orvel::util::Url::parse("http://fakehost/test/page.html"));
        EXPECT_EQ(a.meta.title, c.title) << c.page;
        EXPECT_EQ(a.meta.site, c.site) << c.page;
        EXPECT_EQ(a.meta.author, c.author) << c.page;
        EXPECT_EQ(a.meta.published, c.published) << c.page;
        EXPECT_EQ(a.meta.lang, c.lang) << c.page;
        // A first heading that repeats the title is not written again.
        if (std::string_view(c.page) == "jsonld-graph-date-pick") {
            EXPECT_EQ(a.content.find("<h1>"), std::string::npos);
        }
    }
}
