/*
 * Feeds short markup strings to the chapter builder and compares the titles and HTML that come
 * back, without files or MOBI records. Two or more html documents in the text give one chapter per
 * document; otherwise the text is split at page breaks, or at headings when fewer than two pages
 * have content. Picture references go through a resolver, which FakeImages supplies from a map.
 * Image rewriting, markup stripping and base-32 parsing are also tested on their own.
 */
#include "formats/mobi/mobi_chapters.h"

#include <gtest/gtest.h>

#include <map>

namespace orvel::formats {
namespace {

// Resolves the indexes listed, naming them like the MOBI converter does, and counts the calls.
struct FakeImages {
    std::map<std::uint64_t, std::string> names;
    std::vector<std::uint64_t> asked;
    // The returned function keeps a pointer to this object, so the FakeImages must stay alive and
    // in place while the resolver is in use.
    ImageResolver resolver() {
        return [this](std::uint64_t i) -> std::optional<std::string> {
            asked.push_back(i);
            auto it = names.find(i);
            if (it == names.end()) return std::nullopt;
            return it->second;
        };
    }
};

// No picture can be resolved through this helper. Tests that expect an image to survive must call
// build_mobi_chapters with names of their own.
std::vector<EpubChapter> build(std::string_view text, const std::vector<std::string>& flows = {}) {
    FakeImages none;
    return build_mobi_chapters(text, flows, none.resolver());
}

std::vector<std::string> titles(const std::vector<EpubChapter>& chapters) {
    std::vector<std::string> out;
    for (const auto& c : chapters) out.push_back(c.title);
    return out;
}

TEST(MobiChapters, PageBreakTagsSplitPages) {
    struct Case {
        const char* brk;
        std::size_t chapters;
    };
    // Tag names match in any case, and a closer that follows the break, even after white space,
    // goes with it instead of staying behind as text.
    const Case cases[] = {
        {"<mbp:pagebreak/>", 2},
        {"<mbp:pagebreak />", 2},
        {"<MBP:PAGEBREAK>", 2},
        {"<mbp:pagebreak></mbp:pagebreak>", 2},
        {"<mbp:pagebreak/>\n  </mbp:pagebreak>", 2},
        {"<mbp:pagebreak class=\"x\"/>", 1},  // removed as an mbp: tag without splitting
    };
    for (const auto& c : cases) {
        auto chapters = build(std::string("<html><body><p>one</p>") + c.brk + "<p>two</p></body></html>");
        ASSERT_EQ(chapters.size(), c.chapters) << c.brk;
        for (const auto& ch : chapters) EXPECT_EQ(ch.html.find("mbp:"), std::string::npos) << ch.html;
    }
    auto pages = build("<p>one</p><mbp:pagebreak/><p>two</p>");
    EXPECT_EQ(pages[0].html, "<p>one</p>");
    EXPECT_EQ(pages[1].html, "<p>two</p>");
    EXPECT_EQ(titles(pages), (std::vector<std::string>{"one", "two"}));
}

TEST(MobiChapters, PagesWithoutTextOrImagesAreDroppedAndFewPagesSplitAtHeadings) {
    // Blank pieces and an svg-only page do not count as pages; one page falls back to headings.
    auto one = build("<mbp:pagebreak/> <p> </p><mbp:pagebreak/><svg><rect/></svg><mbp:pagebreak/>"
                     "<p>lead</p><h1>A</h1><p>a</p><h2>B</h2><p>b</p><h1>C</h1><p>c</p>");
    ASSERT_EQ(one.size(), 4u);
    // Of the four pieces just the last counts as a page, so its headings split it. Text before the
    // first heading forms a chapter of its own, named after its paragraph.
    EXPECT_EQ(titles(one), (std::vector<std::string>{"lead", "A", "B", "C"}));
    // The markers stay in the chapters as comments.
    EXPECT_NE(one[0].html.find(PAGEBREAK_MARKER), std::string::npos);

    // A page with only an image stays a page.
    FakeImages img;
    // The picture must resolve: an unknown recindex is removed, and the second page would then
    // have nothing to keep it.
    img.names[1] = "m0001.png";
    auto pic = build_mobi_chapters("<p>x</p><mbp:pagebreak/><img recindex=\"1\">", {}, img.resolver());
    ASSERT_EQ(pic.size(), 2u);
    EXPECT_EQ(pic[1].html, "<img src=\"img/m0001.png\" alt=\"\"/>");

    // One heading is one chapter; no heading, no text gives one empty chapter.
    EXPECT_EQ(build("<p>x</p><h1>Only</h1><p>y</p>").size(), 1u);
    auto empty = build("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].html, "");
}

TEST(MobiChapters, DocumentModeGivesOneChapterPerDocument) {
    std::string text = "junk before<html><head><title>\"Quoted\"</title><style>p{}</style></head>"
                       "<body aid=\"1\"><p class=\"c\" aid=\"0A\">first</p><mbp:pagebreak/><p>still first</p></body></html>"
                       "<html><head><title>T2</title></head><body><h1><img src=\"kindle:embed:0001\"/></h1>"
                       "<p>second</p></body></html>"
                       "<html><body>  <p> </p></body></html>"
                       "<HTML>\n<body><p data-AmznRemoved=\"mobi7\" data-AmznPageBreak=\"always\">third</p></body></html>";
    auto chapters = build(text);
    ASSERT_EQ(chapters.size(), 3u);
    // The second title is empty because its heading holds just a picture, and a heading wins over
    // the head title "T2". The last document has neither, and its paragraph is not used as a title
    // in this mode. The blank third document gives no chapter.
    EXPECT_EQ(titles(chapters), (std::vector<std::string>{"Quoted", "", ""}));
    // The head block ends at the first block closer, here the style's: its own closer stays.
    EXPECT_EQ(chapters[0].html, "</head><p class=\"c\">first</p><p>still first</p>");
    EXPECT_EQ(chapters[1].html, "<h1><img src=\"\"/></h1><p>second</p>");  // unresolvable: empty src
    // The line break between the html and body tags remains, as stripping removes the tags and not
    // the white space around them.
    EXPECT_EQ(chapters[2].html, "\n<p>third</p>");
    for (const auto& c : chapters) EXPECT_EQ(c.html.find("junk"), std::string::npos);

    // One "<html" start is page mode: the text before it stays.
    auto single = build("before<html><body><p>x</p></body></html>");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].html, "before<p>x</p>");

    // However long, a document is never cut.
    std::string para = "<p>" + std::string(1000, 'w') + "</p>";
    std::string longer;
    // The 70,000 visible characters exceed the 60,000 at which a chapter in page mode is cut, yet
    // the result stays at one chapter per document.
    for (int i = 0; i < 70; ++i) longer += para;
    EXPECT_EQ(build("<html><body>" + longer + "</body></html><html><body><p>b</p></body></html>").size(), 2u);
}

TEST(MobiChapters, KindleReferencesBecomeImagesAndInlineSvg) {
    FakeImages img;
    // The digits in a kindle:embed address are base 32, so 000A asks for image 10.
    img.names[10] = "m0010.jpg";
    img.names[2] = "m0002.png";
    const std::vector<std::string> flows = {
        "main",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE svg>\n <svg><image href=\"kindle:embed:0002?mime=image/png\"/>"
        "<use href=\"kindle:flow:0003?mime=image/svg+xml\"/></svg> ",
        "not an svg",
    };
    std::string text = "<html><body><p>a</p><img src=\"kindle:embed:000A?mime=image/jpeg\"/></body></html>"
                       "<html><body><img src=\"kindle:flow:0001?mime=image/svg+xml\" alt=\"\"/></body></html>"
                       "<html><body><p>c</p><img src='kindle:flow:0002?mime=image/svg+xml'/>"
                       "<img src=\"kindle:flow:0009?mime=image/svg+xml\"/>"
                       "<link href=\"kindle:flow:0004?mime=text/css\"/></body></html>";
    auto chapters = build_mobi_chapters(text, flows, img.resolver());
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].html, "<p>a</p><img src=\"img/m0010.jpg\"/>");
    // The XML declaration, the DOCTYPE and the outer white space are dropped so that the svg can
    // stand inside a chapter. A flow reference within it is emptied, so one flow does not pull in
    // another.
    EXPECT_EQ(chapters[1].html, "<svg><image href=\"img/m0002.png\"/><use href=\"\"/></svg>");
    // An img is removed when its flow is not an SVG or its number is past the list. Other tags
    // keep their place and lose just the address.
    EXPECT_EQ(chapters[2].html, "<p>c</p><link href=\"\"/>");

    // Flow references stay in page mode.
    auto page = build_mobi_chapters("<p><a href=\"kindle:flow:0001\">x</a></p>", flows, img.resolver());
    EXPECT_EQ(page[0].html, "<p><a href=\"kindle:flow:0001\">x</a></p>");
}

TEST(MobiChapters, RecindexImagesAreRebuilt) {
    FakeImages img;
    img.names[3] = "m0003.jpg";
    struct Case {
        const char* in;
        const char* out;
    };
    // The tag is built anew, so width, align and hirecindex are lost and a missing slash is added.
    // A number of 0, one the resolver does not know, or one too large to parse removes the tag.
    // Without recindex it passes through untouched.
    const Case cases[] = {
        {"<img recindex=\"00003\" hirecindex=\"00004\" width=\"10\">", "<img src=\"img/m0003.jpg\" alt=\"\"/>"},
        {"<IMG align=\"left\" RECINDEX=00003 />", "<img src=\"img/m0003.jpg\" alt=\"\"/>"},
        {"<img recindex='3'>", "<img src=\"img/m0003.jpg\" alt=\"\"/>"},
        {"<img recindex=\"00000\">", ""},
        {"<img recindex=\"7\">", ""},
        {"<img recindex=\"99999999999999999999999\">", ""},  // past 64 bits
        {"<img src=\"a.jpg\">", "<img src=\"a.jpg\">"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_mobi_images(c.in, img.resolver()), c.out) << c.in;
}

TEST(MobiChapters, TitlesOfPartsAndLongChapters) {
    // A heading's text, even an empty one; else the first non-empty block when it is short.
    auto heading_img = build("<p>x</p><mbp:pagebreak/><h2><img recindex=\"1\"/></h2><p>para</p>");
    EXPECT_EQ(titles(heading_img), (std::vector<std::string>{"x", ""}));
    std::string long_block = "<p>" + std::string(81, 'b') + "</p>";
    auto blocks = build("<div> </div><p>short  <b>one</b></p><mbp:pagebreak/>" + long_block + "<p>later</p>");
    // The block of 81 characters is too long for a title, and the search stops there: the short
    // "later" behind it is not taken.
    EXPECT_EQ(titles(blocks), (std::vector<std::string>{"short one", ""}));

    // 60000 visible characters stay whole; 60001 are cut at paragraph ends once 40000 gathered.
    auto paras = [](std::size_t n, std::size_t len) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "<p>" + std::string(len, 'x') + "</p>";
        return s;
    };
    EXPECT_EQ(build(paras(60, 1000)).size(), 1u);
    // One more character makes 60,001. The first part closes after 40 paragraphs of 1,000, and the
    // remaining 20,001 characters stay together with the tags behind them.
    auto cut = build(paras(60, 1000) + "<p>y</p><br/>");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].html, paras(40, 1000));
    EXPECT_EQ(cut[1].html, paras(20, 1000) + "<p>y</p><br/>");
    // A remainder of tags only is dropped.
    const std::string two = "<p>" + std::string(39000, 'a') + "</p><p>" + std::string(21001, 'b') + "</p>";
    auto tail = build(two + "<hr/><br/>");
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].html, two);
}

TEST(MobiChapters, StripRemovesHeadBlocksAndKindleTags) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A block without a closer stays in place, or one stray style tag would swallow the rest of
    // the book. Structural tags such as body are still removed behind it, as the last case shows.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><!DOCTYPE html><html><HEAD><title>t</title></head><body>b</body></html>", "b"},
        {"<script>x</style>y", "y"},  // any block closer ends the block
        {"<header>h</header>", "<header>h</header>"},
        {"<guide><reference type=\"toc\" filepos=0000000010 /></guide>x", "x"},
        {"<mbp:nu>a</mbp:nu><mbp:section>b</mbp:section>", "ab"},
        {"<p aid = 'x' data-AmznRemoved=\"1\">p</p>", "<p>p</p>"},
        {"<p AID=\"x\">p</p>", "<p AID=\"x\">p</p>"},  // attribute names compare exactly
        {"<style>never closed <p>x</p>", "<style>never closed <p>x</p>"},
        {"<style>open<body>x", "<style>openx"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_mobi_markup(c.in), c.out) << c.in;

    // Many openings without closers are removed or kept in one pass.
    std::string hostile;
    // The string is 500,000 bytes long with 80,000 openings. Searching to the end for a closer
    // from each of them would take quadratic time.
    for (int i = 0; i < 20000; ++i) hostile += "<script><h1><p><!DOCTYPE ";
    EXPECT_EQ(build(hostile).size(), 1u);
}

TEST(MobiChapters, Base32Numbers) {
    // Digits run from 0 to 9 and then A to V in either case, so vv is 31 * 32 + 31 = 1023 and W is
    // refused. No digits, or a value that does not fit 64 bits, gives no number.
    EXPECT_EQ(parse_base32("000A"), 10u);
    EXPECT_EQ(parse_base32("00vv"), 1023u);
    EXPECT_EQ(parse_base32("0010"), 32u);
    EXPECT_FALSE(parse_base32("00W1"));
    EXPECT_FALSE(parse_base32(""));
    EXPECT_FALSE(parse_base32("VVVVVVVVVVVVVVV"));  // 75 bits
}

}  // namespace
}  // namespace orvel::formats
