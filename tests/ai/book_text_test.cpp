/*
 * Checks how load_chapter_texts turns a stored book into a list of titled chapter texts, for EPUB
 * files, PDF pages and plain text. Most tests write a small book into the temporary directory of
 * their core, insert a library row pointing at it and load it by id, so the file and the row must
 * both exist before load() runs. The last two tests cover the text helpers text_upto_ratio and
 * tidy_lines on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/book_text.h"
#include "ai/runs.h"
#include "formats/book_cache.h"
#include "formats/loaded_book.h"
#include "support/catalogue.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

namespace orvel::ai {
namespace {

using test::EpubSpec;

struct NavLink {
    std::string href;
    std::string title;
};

// Links and titles go into the markup as they are, so they must not contain characters that XHTML
// needs escaped.
std::string nav_document(const std::vector<NavLink>& links) {
    std::string items;
    for (const auto& l : links) items += "<li><a href=\"" + l.href + "\">" + l.title + "</a></li>";
    return test::xhtml("<nav epub:type=\"toc\"><ol>" + items + "</ol></nav>");
}

// An EPUB of `chapters` spine files c1..cN whose bodies name their file, with a navigation
// document holding `links` (none: no table of contents at all).
std::string make_epub(const test::TempDir& dir, const std::string& id, std::size_t chapters,
                      const std::optional<std::vector<NavLink>>& links) {
    EpubSpec spec;
    // Drops any chapters the spec starts out with, so that the book has exactly the requested
    // number.
    spec.chapter_bodies.clear();
    for (std::size_t i = 1; i <= chapters; ++i)
        spec.chapter_bodies.push_back("<h1>Part " + std::to_string(i) + "</h1><p>Text &amp; more " + std::to_string(i) + "</p>");
    if (links) {
        // The manifest item and the archive entry belong together: properties="nav" is what marks
        // the file as the table of contents in EPUB 3.
        spec.extra_manifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
        spec.extra_entries.push_back({"OEBPS/nav.xhtml", nav_document(*links)});
    }
    const auto path = dir / (id + ".epub");
    test::write_epub(path, spec);
    return path.string();
}

std::vector<std::string> titles_of(const std::vector<ChapterText>& chapters) {
    std::vector<std::string> out;
    for (const auto& c : chapters) out.push_back(c.title);
    return out;
}

struct TocCase {
    const char* name;
    std::size_t chapters;
    // Unset means no navigation document at all; an empty list would still write one without
    // links.
    std::optional<std::vector<NavLink>> links;
    // One expected title for each spine file, not for each link.
    std::vector<std::string> titles;
};

class BookText : public ::testing::Test {
protected:
    test::TestCore tc;
    // Numbered titles are translated, so the language is pinned for the expected English ones.
    test::LocaleScope locale{"en"};

    // Page texts matter for PDFs, whose text comes with the request; the other formats are loaded
    // without them.
    ChapterTexts load(const std::string& id, std::optional<std::vector<std::string>> pages = std::nullopt) {
        AiRequest request;
        request.task = "summary";
        request.bookId = id;
        request.pages = std::move(pages);
        return load_chapter_texts(*tc.core, request);
    }
};

TEST_F(BookText, EpubTitlesFollowTheTableOfContents) {
    // A file without a link takes the title of the nearest linked file before it, so c2 and c3 are
    // "Arrival". The second link into c1 does not replace the first. Files before the first link
    // are numbered by their place in the spine.
    const std::vector<TocCase> cases = {
        {"toc at items 0 and 3 of six", 6,
         std::vector<NavLink>{{"c1.xhtml", "Arrival"}, {"c1.xhtml#later", "A section"}, {"c4.xhtml", "Departure"}},
         {"Arrival", "Arrival", "Arrival", "Departure", "Departure", "Departure"}},
        {"no table of contents", 3, std::nullopt, {"Chapter 1", "Chapter 2", "Chapter 3"}},
        {"toc starting at item 2", 4, std::vector<NavLink>{{"c3.xhtml", "Middle"}},
         {"Chapter 1", "Chapter 2", "Middle", "Middle"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded books are cached by id, so each case needs a new one to avoid getting the
        // previous case's book.
        const std::string id = "book" + std::to_string(++n);
        test::insert_book(*tc.core, {.id = id, .path = make_epub(tc.dir, id, c.chapters, c.links), .format = "epub"});
        auto chapters = load(id);
        ASSERT_TRUE(chapters) << chapters.error();
        EXPECT_EQ(titles_of(*chapters), c.titles);
        ASSERT_EQ(chapters->size(), c.chapters);
        for (std::size_t i = 0; i < c.chapters; ++i) {
            const std::string k = std::to_string(i + 1);
            // Heading and paragraph become one line each, entities are decoded, and the last line
            // keeps its line feed.
            EXPECT_EQ((*chapters)[i].text, "Part " + k + "\nText & more " + k + "\n");
        }
    }
}

// The package reader drops links without text, so the blank title is put into the loaded book
// the cache hands out, as another reader of the package might leave it.
TEST_F(BookText, EmptyTocTitleFallsBackToNumbers) {
    const std::vector<NavLink> links = {{"c1.xhtml", "Opening"}, {"c3.xhtml", "Blank"}, {"c5.xhtml", "End"}};
    test::insert_book(*tc.core, {.id = "blank", .path = make_epub(tc.dir, "blank", 5, links), .format = "epub"});
    auto loaded = formats::load_book_cached(*tc.core, "blank").loaded;
    // Edits a copy, because the loaded book is shared with the cache.
    auto edited = std::make_shared<formats::LoadedBook>(*loaded);
    auto& toc = std::get<formats::EpubBook>(edited->content).package.toc;
    // Stops the test here if the reader found another number of entries, since the next line
    // indexes into the list.
    ASSERT_EQ(toc.size(), 3u);
    toc[1].title.clear();
    // Swaps the cached book for the edited one, so that load() meets the blank title instead of
    // reading the file again.
    tc.core->evict_book("blank");
    tc.core->cache_book("blank", edited);

    auto chapters = load("blank");
    ASSERT_TRUE(chapters) << chapters.error();
    // The blank entry still ends the section before it: c3 and c4 are numbered by their spine
    // place and do not inherit "Opening". The next titled link, at c5, takes over again.
    EXPECT_EQ(titles_of(*chapters), (std::vector<std::string>{"Opening", "Opening", "Chapter 3", "Chapter 4", "End"}));
}

TEST_F(BookText, NumberedTitlesUseTheCurrentLocale) {
    test::insert_book(*tc.core, {.id = "plain", .path = make_epub(tc.dir, "plain", 2, std::nullopt), .format = "epub"});
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ko", {"1장", "2장"}}, {"de", {"Kapitel 1", "Kapitel 2"}}, {"ja", {"第1章", "第2章"}}};
    for (const auto& [code, titles] : cases) {
        // Overrides the fixture's English for one turn. The same book gives other titles each
        // time, so numbered titles are made on each load and not kept with the cached book.
        test::LocaleScope scope(code);
        auto chapters = load("plain");
        ASSERT_TRUE(chapters) << chapters.error();
        EXPECT_EQ(titles_of(*chapters), titles) << code;
    }
}

TEST_F(BookText, UnreadableSpineFileKeepsItsPlace) {
    // The second spine item's file is missing from the archive.
    const auto path = tc.dir / "gap.epub";
    // All three files are declared here and in the spine, but only c1 and c3 are written to the
    // archive below.
    const std::string manifest = "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                                 "<item id=\"c2\" href=\"c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
                                 "<item id=\"c3\" href=\"c3.xhtml\" media-type=\"application/xhtml+xml\"/>";
    const std::string spine = "<itemref idref=\"c1\"/><itemref idref=\"c2\"/><itemref idref=\"c3\"/>";
    test::write_zip(path, {{"mimetype", "application/epub+zip"},
                           {"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                           {"OEBPS/c1.xhtml", test::xhtml("<p>first</p>")},
                           {"OEBPS/c3.xhtml", test::xhtml("<p>third</p>")},
                           {"OEBPS/content.opf", test::opf_xml("<dc:title>Gap</dc:title>", manifest, "", spine)}});
    test::insert_book(*tc.core, {.id = "gap", .path = path.string(), .format = "epub"});

    auto chapters = load("gap");
    ASSERT_TRUE(chapters) << chapters.error();
    ASSERT_EQ(chapters->size(), 3u);
    EXPECT_EQ((*chapters)[0].text, "first\n");
    // The missing file becomes an empty chapter, not an error and not a gap, so the indexes of
    // later chapters still match the spine.
    EXPECT_EQ((*chapters)[1].text, "");
    EXPECT_EQ((*chapters)[1].title, "Chapter 2");
    EXPECT_EQ((*chapters)[2].text, "third\n");
}

TEST_F(BookText, PdfPagesGroupInTens) {
    // The file holds nothing but a PDF header, so all text in the result must come from the pages
    // passed to load().
    test::write_file(tc.dir / "scan.pdf", "%PDF-1.4\n");
    test::insert_book(*tc.core, {.id = "pdf", .path = (tc.dir / "scan.pdf").string(), .kind = "pdf", .format = "pdf"});
    std::vector<std::string> pages;
    // 23 pages make two full groups and a last one of 3, whose title must end at 23 and not at 30.
    for (int i = 1; i <= 23; ++i) pages.push_back("page " + std::to_string(i));

    auto chapters = load("pdf", pages);
    ASSERT_TRUE(chapters) << chapters.error();
    EXPECT_EQ(titles_of(*chapters), (std::vector<std::string>{"Pages 1–10", "Pages 11–20", "Pages 21–23"}));
    ASSERT_EQ(chapters->size(), 3u);
    // Pages are joined by single line feeds, with none after the last.
    EXPECT_EQ((*chapters)[2].text, "page 21\npage 22\npage 23");
    EXPECT_TRUE((*chapters)[0].text.starts_with("page 1\npage 2\n"));
    EXPECT_TRUE((*chapters)[0].text.ends_with("\npage 10"));

    // A PDF without page texts is a success with no chapters, so callers must handle an empty list
    // apart from an error.
    auto without = load("pdf");
    ASSERT_TRUE(without) << without.error();
    EXPECT_TRUE(without->empty());
}

TEST_F(BookText, KoreanTextBookIsTidied) {
    // Mixes Windows line ends, indents, a line holding only a tab, and the ideographic space
    // U+3000, which has to be trimmed like an ordinary space.
    const std::string body = "제1장 시작\r\n\r\n   그는 문을 열었다.  \r\n\t\r\n\"누구세요?\"\r\n"
                             "제2장 밤\r\n  \u3000달이 떴다.\u3000\r\n\r\n\r\n";
    test::write_file(tc.dir / "novel.txt", body);
    test::insert_book(*tc.core, {.id = "ko", .path = (tc.dir / "novel.txt").string(), .format = "txt"});

    auto chapters = load("ko");
    ASSERT_TRUE(chapters) << chapters.error();
    ASSERT_FALSE(chapters->empty());
    // Collected into one string so that the checks below do not depend on where the text was split
    // into chapters.
    std::string all;
    for (const auto& c : *chapters) {
        EXPECT_EQ(c.text.find('\r'), std::string::npos) << c.title;
        // Checked for each chapter, because the joining below adds line feeds of its own.
        EXPECT_EQ(c.text.find("\n\n"), std::string::npos) << c.title;
        EXPECT_FALSE(c.text.starts_with(" ")) << c.title;
        all += c.text + "\n";
    }
    // In the source a line with only a tab stands between these two; once it is dropped they are
    // neighbours.
    EXPECT_NE(all.find("그는 문을 열었다.\n\"누구세요?\""), std::string::npos) << all;
    EXPECT_NE(all.find("달이 떴다."), std::string::npos) << all;
    EXPECT_EQ(all.find("\u3000"), std::string::npos) << all;
}

TEST_F(BookText, UnknownBookIsAnError) {
    auto chapters = load("missing");
    // Unlike a PDF without pages, an id with no library row is a failure.
    ASSERT_FALSE(chapters);
    EXPECT_FALSE(chapters.error().empty());
}

TEST(TextUptoRatio, CountsCharactersAndRoundsHalvesUp) {
    struct Case {
        std::string text;
        double ratio;
        std::string want;
    };
    // Length times ratio, rounded, gives the number of characters kept: 3 x 0.5 = 1.5 keeps 2, 4 x
    // 0.125 = 0.5 keeps 1, and 10 x 0.04 = 0.4 keeps none. Ratios outside 0 to 1 are clamped. The
    // accented letter and the emoji count as one each, so no character is split.
    const std::vector<Case> cases = {
        {"abc", 0.5, "ab"},          {"abc", 1.7, "abc"},  {"abc", -1, ""},        {"abc", 0, ""},
        {"abc", 1, "abc"},           {"가나다", 0.5, "가나"}, {"가나다", 0.3, "가"},   {"abcd", 0.125, "a"},
        {"é😀z", 0.66, "é😀"},       {"", 0.5, ""},        {"abcdefghij", 0.04, ""}, {"abcdefghij", 0.05, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_upto_ratio(c.text, c.ratio), c.want) << c.text << " @ " << c.ratio;
}

TEST(TidyLines, TrimsAndDropsEmptyLines) {
    // Only the ends of a line are trimmed; a space between words stays. Lines left empty vanish,
    // and the result has no line feed at its end, even when the input had one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"\n\n\n", ""},
        {"one\r\ntwo\r\n", "one\ntwo"},
        {"  a  \n\n\t b\t\n   \n c", "a\nb\nc"},
        {"\u3000전각 공백\u3000\n다음", "전각 공백\n다음"},
        {"no line feed", "no line feed"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(tidy_lines(in), want) << in;
}

}  // namespace
}  // namespace orvel::ai
