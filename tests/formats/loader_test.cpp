/*
 * Checks how a book is opened from a path and a format word, and how its chapters are read
 * afterwards. The load_book tests go on to chapter_content, book_toc and chapter_count, and expect
 * bad input to come back as an error value. The cached variant finds the book by its id in the
 * database, reports failure by throwing, and keeps a successful load for the next call.
 */
#include "formats/loader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "core/core.h"
#include "formats/book_cache.h"
#include "util/failure.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

namespace orvel::formats {
namespace {

// The message is the same for known formats and for the unknown xyz, so the path is checked before
// the format word picks a reader.
TEST(Loader, MissingFilesFailForEveryFormat) {
    test::TestCore tc;
    const auto missing = tc.dir / "gone" / "book";
    for (const char* format : {"epub", "txt", "pdf", "md", "cbz", "folder", "xyz"}) {
        auto r = load_book(tc.core->folders(), {"id1", missing, format});
        ASSERT_FALSE(r) << format;
        EXPECT_EQ(r.error(), "file not found: " + missing.string()) << format;
    }
}

TEST(Loader, PicksAReaderByFormat) {
    test::TestCore tc;
    const auto& folders = tc.core->folders();
    test::write_file(tc.dir / "a.pdf", "%PDF-1.7 not really");
    test::write_file(tc.dir / "a.txt", "Hello\n  <world> & \"friends\"  \n\nsecond line");
    test::write_epub(tc.dir / "a.epub", test::EpubSpec{});
    test::write_file(tc.dir / "a.md", "# Title");
    test::write_file(tc.dir / "a.cbz", "");

    auto pdf = load_book(folders, {"p", tc.dir / "a.pdf", "pdf"});
    // Opening a PDF does not parse it: this file is a version marker followed by plain words, and
    // it still loads.
    ASSERT_TRUE(pdf);
    EXPECT_TRUE((*pdf)->is_pdf());
    EXPECT_EQ(chapter_content(**pdf, 0).error(), "not a text book");

    auto txt = load_book(folders, {"t", tc.dir / "a.txt", "txt"});
    ASSERT_TRUE(txt) << txt.error();
    ASSERT_TRUE((*txt)->text());
    auto toc = book_toc(**txt);
    ASSERT_EQ(toc.size(), 1u);
    // Both sides are parsed before the comparison, so the order of the keys does not matter here.
    EXPECT_EQ(nlohmann::json::parse(toc_entry_json(toc[0]).dump()),
              nlohmann::json::parse(R"({"title":"1","chapter":0,"anchor":null,"level":0})"));
    auto html = chapter_content(**txt, 0);
    ASSERT_TRUE(html);
    // Each line with text becomes a trimmed, escaped paragraph, and the blank line gives none.
    EXPECT_EQ(html->html, "<p>Hello</p>\n<p>&lt;world&gt; &amp; &quot;friends&quot;</p>\n<p>second line</p>\n");
    EXPECT_FALSE(html->base);
    EXPECT_EQ(chapter_content(**txt, 1).error(), "chapter out of range");

    auto epub = load_book(folders, {"e", tc.dir / "a.epub", "epub"});
    ASSERT_TRUE(epub) << epub.error();
    ASSERT_TRUE((*epub)->epub());
    EXPECT_EQ(chapter_count(**epub), 2u);
    // This compares the dumped text itself, so a change in key order would fail.
    EXPECT_EQ(book_layout_json((*epub)->epub()->package.layout()).dump(),
              R"({"fixed":false,"rtl":false,"spread":"auto","pageSpreads":["",""],"vertical":false,"language":null,"imageOnly":false})");

    auto md = load_book(folders, {"m", tc.dir / "a.md", "md"});
    ASSERT_TRUE(md) << md.error();
    EXPECT_EQ(chapter_count(**md), 1u);
    // The word docx sends a Markdown file to the converter, whose error names the file after a
    // fixed prefix.
    auto docx = load_book(folders, {"d", tc.dir / "a.md", "docx"});
    ASSERT_FALSE(docx);
    EXPECT_TRUE(docx.error().starts_with("convert: " + (tc.dir / "a.md").string())) << docx.error();

    // Format words are compared exactly: anything unknown ends at the comic reader.
    for (const char* format : {"xyz", "EPUB"}) {
        // The file is a valid EPUB, so the refusal of EPUB in capitals shows that the word decides
        // and not the content.
        auto r = load_book(folders, {"x", tc.dir / "a.epub", format});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("not a comic format: ") + format);
    }
    auto comic = load_book(folders, {"c", tc.dir / "a.cbz", "cbz"});
    ASSERT_FALSE(comic);
    EXPECT_FALSE(comic.error().empty());
}

TEST(Loader, TextChapterHeadingLine) {
    test::TestCore tc;
    std::string body;
    for (int i = 0; i < 30; ++i) body += "A line of the story that goes on for a while.\n";
    test::write_file(tc.dir / "h.txt", "Chapter 1\n" + body + "Chapter 2\n" + body);
    auto book = load_book(tc.core->folders(), {"h", tc.dir / "h.txt", "txt"});
    ASSERT_TRUE(book) << book.error();
    auto c = chapter_content(**book, 1);
    ASSERT_TRUE(c);
    // The heading line becomes an h2 and is not repeated as a paragraph.
    EXPECT_TRUE(c->html.starts_with("<h2>Chapter 2</h2>\n<p>A line")) << c->html.substr(0, 60);
    EXPECT_TRUE(is_convertible_format("fb2"));
    EXPECT_FALSE(is_convertible_format("FB2"));
    EXPECT_FALSE(is_convertible_format("epub"));
}

TEST(Loader, ChaptersDropControlCharactersAndStayBounded) {
    test::TestCore tc;
    using namespace std::string_literals;
    test::EpubSpec spec;
    // The s suffix builds strings by length. The characters below 0x20 must go, except tab, line
    // feed and carriage return; 0x7F stays.
    spec.chapter_bodies = {"<p>a"s + std::string(1 << 20, '\0') + "\x01\x1F\x7F\t\n\r b</p>"s, "<p>Two</p>", "<p>Three</p>"};
    // A chapter past the limit that compresses to almost nothing.
    spec.extra_entries = {{"OEBPS/c3.xhtml", std::string(k_epub_chapter_limit + 1, '\0')}};
    test::write_epub(tc.dir / "nul.epub", spec);
    // The oversized chapter does not stop the book from opening; its error appears when that
    // chapter is read.
    auto book = load_book(tc.core->folders(), {"n", tc.dir / "nul.epub", "epub"});
    ASSERT_TRUE(book) << book.error();

    auto c = chapter_content(**book, 0);
    ASSERT_TRUE(c) << c.error();
    EXPECT_NE(c->html.find("<p>a\x7F\t\n\r b</p>"), std::string::npos);
    EXPECT_EQ(c->html.find('\0'), std::string::npos);
    EXPECT_LT(c->html.size(), 1000u);
    // JSON needs a six-character escape for a NUL, so the 1 MiB run would grow to about 6 MiB if
    // it were kept.
    EXPECT_LT(chapter_content_json(*c).dump().size(), 1100u);

    auto big = chapter_content(**book, 2);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "chapter too large: OEBPS/c3.xhtml (over 32 MiB)");

    test::write_file(tc.dir / "ctl.txt", "Line\x01 one\nLine two\x00\n"s);
    auto text = load_book(tc.core->folders(), {"t", tc.dir / "ctl.txt", "txt"});
    ASSERT_TRUE(text) << text.error();
    auto t = chapter_content(**text, 0);
    ASSERT_TRUE(t);
    // The NUL is appended as a character, since a plain C string would end before it and leave it
    // out of the search.
    EXPECT_EQ(t->html.find_first_of("\x01"s + '\0'), std::string::npos) << t->html;
}

TEST(LoadBookCached, SharesOneLoadAndReadsTheRecordAfresh) {
    test::TestCore tc;
    auto& core = *tc.core;
    test::write_file(tc.dir / "a.txt", "Hello");
    test::insert_book(core, {.id = "t1", .path = (tc.dir / "a.txt").string(), .format = "txt"});

    auto first = load_book_cached(core, "t1");
    ASSERT_TRUE(first.loaded && first.loaded->text());
    // The record is changed behind the cache, without an eviction, so the second call must read
    // the database again to see 0.5 while it shares the loaded book.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET progress = 0.5 WHERE id = 't1'"); });
    auto second = load_book_cached(core, "t1");
    EXPECT_EQ(second.loaded, first.loaded);
    EXPECT_EQ(second.book.progress, 0.5);

    core::evict_cached_book(core, "t1");
    EXPECT_NE(load_book_cached(core, "t1").loaded, first.loaded);
}

TEST(LoadBookCached, FailuresCacheNothingAndAreRetried) {
    test::TestCore tc;
    auto& core = *tc.core;
    // Turns the outcome into text that can be compared: the failure's message, or "loaded" when
    // nothing was thrown.
    auto message = [&](std::string_view id) {
        try {
            load_book_cached(core, id);
        } catch (const Failure& f) {
            return std::string(f.what());
        }
        return std::string("loaded");
    };
    EXPECT_EQ(message("nope"), "book not found");
    const auto path = tc.dir / "later.txt";
    test::insert_book(core, {.id = "t2", .path = path.string(), .format = "txt"});
    EXPECT_EQ(message("t2"), "file not found: " + path.string());
    // A failed load must leave no entry, or the retry after the file is written would meet the old
    // failure.
    EXPECT_TRUE(core.cached_book_ids().empty());
    test::write_file(path, "Now it exists");
    EXPECT_EQ(message("t2"), "loaded");
    EXPECT_EQ(core.cached_book_ids(), std::vector<std::string>{"t2"});
}

}  // namespace
}  // namespace orvel::formats
