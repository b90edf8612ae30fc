/*
 * Feeds small HTML documents to the HTML reader and compares the titles, authors, chapters, images
 * and language that come back with the expected ones. The metadata helpers are called directly on
 * strings, while the conversion tests write a page into a temporary directory, convert it and look
 * into the returned book. Several pages are padded with filler text, because a page is cut into
 * chapters only when it holds more than 20,000 characters of text. Two later stages are covered
 * too: writing the book as an EPUB for epubcheck, and merging chapters once their number passes a
 * cap.
 */
#include "formats/html/html_book.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "formats/loaded_book.h"
#include "formats/loader.h"
#include "support/epubcheck.h"
#include "support/test_support.h"

namespace orvel::formats {
namespace {

namespace fs = std::filesystem;

// The first title meta tag that has a content attribute decides: when it is empty, the og:title
// after it is passed over and the title element is used. Failing that, the title comes from an h1,
// and last from the file name without its final extension. Author tags work alike, so a blank
// first author leaves the author unset although B follows. The unquoted name=author content=x
// yields no author.
TEST(HtmlBook, FindsTitleAndAuthor) {
    struct Case {
        const char* doc;
        const char* path;
        std::optional<std::string> title, author;
    } cases[] = {
        {"<meta content=\"Meta Title\" name=\"title\"><title>T</title>", "a.html", "Meta Title", std::nullopt},
        {"<meta property='og:title' content=' Open  Graph '><meta name=author content=x>", "a.html", "Open Graph",
         std::nullopt},
        {"<meta name=\"DC.Creator\" content=\"Kim &amp; Lee\"><title>T</title>", "a.html", "T", "Kim & Lee"},
        {"<meta name=\"title\" content=\"\"><meta property=\"og:title\" content=\"Later\"><title>Elem</title>",
         "a.html", "Elem", std::nullopt},
        {"<meta name=\"title\"><title>&amp;amp; x</title>", "a.html", "& x", std::nullopt},
        {"<body><h1>&amp;amp; <b>bold</b></h1>", "a.html", "&amp; bold", std::nullopt},
        {"<p>nothing</p>", "/books/Travel Notes.html", "Travel Notes", std::nullopt},
        {"<p>nothing</p>", "book.tar.html", "book.tar", std::nullopt},
        {"<p>nothing</p>", ".hidden", ".hidden", std::nullopt},
        {"<meta name=\"author\" content=\"  \"><meta name=\"author\" content=\"B\"><title>T</title>", "a.html", "T",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Text of the title element is decoded twice, so &amp;amp; becomes &amp; and then &. Text
        // of an h1 is decoded once and loses its inner tags, so the same input stops at &amp;.
        auto m = read_html_metadata(c.doc, c.path);
        EXPECT_EQ(m.title, c.title) << c.doc;
        EXPECT_EQ(m.author, c.author) << c.doc;
    }
}

// The paragraph tags do not count towards the length that decides about a split, so chars is
// exactly the amount of text added.
std::string filler(std::size_t chars) { return "<p>" + std::string(chars, 'x') + "</p>"; }

// The first two cases sit on either side of the limit: 9 + 91 + 19,900 = 20,000 characters stay in
// one chapter named after the book, while one more filler character makes 20,001 and gives eleven
// chapters.
TEST(HtmlBook, SplitsLongDocumentsAtHeadings) {
    test::TempDir dir;
    struct Case {
        std::string body;
        // Expected chapter titles in order. An empty title stands for text before the first cut,
        // or for a heading that has no text.
        std::vector<std::string> titles;
    };
    auto headings = [](int n, const char* tag, std::size_t each) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += fmt::format("<{0}>Chapter {1}</{0}>", tag, i) + filler(each);
        return s;
    };
    // Ten h1 headings "Chapter 1" to "Chapter 10" hold 91 characters, their fillers 19,900.
    std::vector<Case> cases = {
        {filler(9) + headings(10, "h1", 1990), {"Doc"}},
        {filler(10) + headings(10, "h1", 1990), std::vector<std::string>{}},
        {"<p>lead in</p>" + headings(3, "h1", 8000), {"", "Chapter 1", "Chapter 2", "Chapter 3"}},
        {"<img src=\"x.png\"><div> </div>" + headings(3, "h1", 8000), {"Chapter 1", "Chapter 2", "Chapter 3"}},
        {"<h1>Only</h1>" + headings(3, "h2", 8000), {"", "Chapter 1", "Chapter 2", "Chapter 3"}},
        {"<h1>Only</h1>" + headings(1, "h2", 30000), {"Doc"}},
        {"<h1><img src=\"a.png\"></h1>" + filler(20000) + "<h1>B</h1>", {"", "B"}},
    };
    // The ten filler characters stand before the first heading and are real text, so they form an
    // untitled chapter ahead of the ten named ones.
    cases[1].titles = {""};
    for (int i = 1; i <= 10; ++i) cases[1].titles.push_back(fmt::format("Chapter {}", i));
    // Cuts are made at the first heading level used at least twice: one h1 with three h2 is cut at
    // the h2, and one h1 with one h2 stays whole in spite of its 30,000 characters. Content before
    // the first heading gets its own chapter only if it has text, so the lone image and blank div
    // do not.
    for (const auto& c : cases) {
        const fs::path p = dir / "doc.html";
        // Each round overwrites the same file, so the last case is still on disk when the loop
        // ends.
        test::write_file(p, "<html><head><title>Doc</title></head><body>" + c.body + "</body></html>");
        auto r = convert_html_book(p);
        ASSERT_TRUE(r) << r.error();
        std::vector<std::string> titles;
        for (const auto& ch : r->chapters) titles.push_back(ch.title);
        EXPECT_EQ(titles, c.titles) << c.body.substr(0, 80);
    }
    // Every chapter begins with its own heading.
    auto r = convert_html_book(dir / "doc.html");
    ASSERT_TRUE(r);
    // In that last case the first h1 holds just an image, so chapter 0 is untitled and B is
    // chapter 1. The single letter B also lifts the text from 20,000 to 20,001 characters, without
    // which there would be no cut.
    EXPECT_TRUE(r->chapters[1].html.starts_with("<h1>B</h1>"));
}

TEST(HtmlBook, ConvertsASavedWebPage) {
    test::TempDir dir;
    const fs::path folder = dir / "saved";
    fs::create_directories(folder / "Article_files");
    const std::string png = test::make_picture(5, 5);
    test::write_file(folder / "Article_files" / "photo.png", png);
    // This file exists one level above the page's folder, so the unchanged ../passwd reference
    // checked below cannot be explained by a missing file.
    test::write_file(dir / "passwd", "root:x:0:0");
    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"EN-us\"><head><meta charset=\"utf-8\">\n"
        "<title>Saved &amp; Article</title><meta name=\"author\" content=\"Jane Doe\">\n"
        "<style>body{color:red}</style><script>alert(1)</script></head>\n"
        "<body class=\"post\"><noscript>enable js</noscript><h1>Heading</h1>\n"
        "<p>Text <img src=\"./Article_files/photo.png\" alt=\"photo\"> and "
        "<img src=\"https://cdn.example.com/remote.jpg\"> and <img src=\"../passwd\"> and "
        "<img src=\"../../../../etc/passwd\"></p>\n<template><p>t</p></template><p>unclosed <b>bold\n</body></html>";
    test::write_file(folder / "Article.html", page);
    auto r = convert_html_book(folder / "Article.html");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "Saved & Article");
    EXPECT_EQ(r->author, "Jane Doe");
    // The language tag keeps the letter case of the page.
    EXPECT_EQ(r->language, "EN-us");
    ASSERT_EQ(r->chapters.size(), 1u);
    const std::string& html = r->chapters[0].html;
    // A page that is not cut names its one chapter after the book, not after its h1.
    EXPECT_EQ(r->chapters[0].title, "Saved & Article");
    EXPECT_EQ(html.find("alert"), std::string::npos);
    EXPECT_EQ(html.find("enable js"), std::string::npos);
    EXPECT_EQ(html.find("<template>"), std::string::npos);
    EXPECT_EQ(html.find("color:red"), std::string::npos);
    // An embedded image gets a numbered name in the book, and its tag is rewritten to match while
    // the alt text stays.
    EXPECT_NE(html.find("<img src=\"img/i0001.png\" alt=\"photo\"/>"), std::string::npos) << html;
    // The remote address and the two paths that lead out of the page's folder keep their src and
    // are not embedded. An empty alt is added to each, as the page gave none.
    EXPECT_NE(html.find("<img src=\"https://cdn.example.com/remote.jpg\" alt=\"\"/>"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"../passwd\" alt=\"\"/>"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"../../../../etc/passwd\" alt=\"\"/>"), std::string::npos);
    // Elements still open at the end of the body are closed from the inside out, b before p.
    EXPECT_TRUE(html.ends_with("<p>unclosed <b>bold\n</b></p>")) << html;
    ASSERT_EQ(r->images.size(), 1u);
    EXPECT_EQ(r->images[0].data, png);
}

TEST(HtmlBook, DocumentsWithoutBodyOrInOtherEncodings) {
    test::TempDir dir;
    // No body element: the whole document minus its scripts.
    test::write_file(dir / "nobody.htm", "<title>X</title><script>bad()</script><p>kept</p>");
    auto a = convert_html_book(dir / "nobody.htm");
    ASSERT_TRUE(a);
    // The title's text must not leak into the chapter, even though no head or body element
    // separates the two.
    EXPECT_EQ(a->chapters[0].html, "<p>kept</p>");
    EXPECT_FALSE(a->language);

    // windows-1251 declared in a meta tag.
    test::write_file(dir / "ru.html",
                     "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
                     "<title>\xcf\xf0\xe8\xe2\xe5\xf2</title></head><body><p>\xcc\xe8\xf0</p></body></html>");
    auto b = convert_html_book(dir / "ru.html");
    ASSERT_TRUE(b) << b.error();
    // The page stores one byte per Cyrillic letter, so equality with these UTF-8 strings shows
    // that the declared charset was applied to the title, and below to the body.
    EXPECT_EQ(b->title, "Привет");
    EXPECT_EQ(b->chapters[0].html, "<p>Мир</p>");

    // A meta tag with name but no content gives no pair; content before name does.
    auto pairs = meta_tag_pairs("<meta name=\"a\"><meta content=\"v\" property=\"OG:Title\">");
    ASSERT_EQ(pairs.size(), 1u);
    // The key may come from name or property and is lowercased, so callers can compare it with a
    // fixed spelling.
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>("og:title", "v")));
}

TEST(HtmlBook, PagesFullOfUnclosedStartsConvertWhole) {
    // Thousands of openings that never close: every one stays as written, the real headings still
    // split the page, and each image after a run of src-less img starts is still embedded.
    test::TempDir dir;
    const std::string png = test::make_picture(3, 3);
    test::write_file(dir / "pic.png", png);
    std::string hostile;
    for (int i = 0; i < 5000; ++i) hostile += "<h1 class=x>cd ";
    for (int i = 0; i < 5000; ++i) hostile += "<html lang=ef ";
    // In each run 1,000 openings pile up before a single > ends them, and a proper image tag
    // follows at once.
    for (int run = 0; run < 5; ++run) {
        for (int i = 0; i < 1000; ++i) hostile += "<img src=gh ";
        hostile += "><img src=\"pic.png\">";
    }
    // An unclosed script runs to the end of the page, as a browser reads it.
    for (int i = 0; i < 5000; ++i) hostile += "<script>ab </b>";
    const std::string page = "<html><head><title>Hostile</title></head><body><p>lead</p><h1>One</h1><p>first</p>"
                             "<h1>Two</h1>" + hostile + "</body>";
    test::write_file(dir / "hostile.html", page);
    auto r = convert_html_book(dir / "hostile.html");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "Hostile");
    // The real html tag has no lang, and the unclosed lang=ef starts in the body must not be taken
    // for one.
    EXPECT_FALSE(r->language);
    // The lead, One and Two make three: the 5,000 unclosed h1 starts after Two add no chapters.
    ASSERT_EQ(r->chapters.size(), 3u);
    EXPECT_EQ(r->chapters[0].html, "<p>lead</p>");
    EXPECT_EQ(r->chapters[1].title, "One");
    EXPECT_EQ(r->chapters[1].html, "<h1>One</h1><p>first</p>");
    EXPECT_EQ(r->chapters[2].title, "Two");
    const std::string& two = r->chapters[2].html;
    // An open h1 is closed when the next one starts, and the unquoted class value gains its
    // quotes.
    EXPECT_TRUE(two.starts_with("<h1>Two</h1><h1 class=\"x\">cd </h1>")) << two.substr(0, 80);
    std::size_t embedded = 0;
    for (std::size_t at = 0; (at = two.find("<img src=\"img/i0001.png\" alt=\"\"/>", at)) != std::string::npos; ++at)
        ++embedded;
    EXPECT_EQ(embedded, 5u);
    // This text occurs only inside the scripts, so its absence shows that script content was
    // dropped up to the end of the page.
    EXPECT_EQ(two.find("ab "), std::string::npos);
    // Five references to the same file share one stored image.
    ASSERT_EQ(r->images.size(), 1u);
    EXPECT_EQ(r->images[0].data, png);
}

TEST(HtmlBook, ChaptersAreWellFormedXhtml) {
    // Void elements written as HTML, paragraphs and list items left open, and headings inside a
    // wrapper, so that the cuts fall inside it: every chapter is closed where it is cut and the
    // wrapper opened again after the cut.
    test::TempDir dir;
    test::write_file(dir / "pic.png", test::make_picture(4, 4));
    // Three fillers of 7,000 characters take the text past 20,000, and the two h1 headings then
    // give three chapters, with both cuts inside the div.
    const std::string body =
        "<div class=\"wrap\" id=\"w\"><p>lead <br> in<hr><p>open" + filler(7000) +
        "<h1 id=\"one\">One</h1><p>para <img src=\"pic.png\"> <img src=\"missing.png\"><p>open " + filler(7000) +
        "<h1>Two</h1><ul><li>x<li>y</ul><table><tr><td>cell<td>more</table>" + filler(7000) +
        "</div><p>tail <input type=checkbox checked disabled> <b>bold <i>both</b> italic";
    test::write_file(dir / "book.html", "<html><head><title>Cut</title></head><body>" + body + "</body></html>");
    auto r = convert_document(dir / "book.html", "html");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->chapters.size(), 3u);
    // A paragraph cannot contain hr, so the open one is closed in front of it.
    EXPECT_TRUE(r->chapters[0].html.starts_with("<div class=\"wrap\" id=\"w\"><p>lead <br/> in</p><hr/><p>open"));
    EXPECT_TRUE(r->chapters[0].html.ends_with("</p></div>"));
    // The reopened wrapper keeps its class but not its id, so the id stays with the first piece
    // and has a single target in the book.
    EXPECT_TRUE(r->chapters[1].html.starts_with("<div class=\"wrap\"><h1 id=\"one\">One</h1><p>para "
                                                "<img src=\"img/i0001.png\" alt=\"\"/> <img src=\"missing.png\" alt=\"\"/></p>"))
        << r->chapters[1].html.substr(0, 200);
    EXPECT_TRUE(r->chapters[1].html.ends_with("</p></div>"));
    EXPECT_TRUE(r->chapters[2].html.starts_with("<div class=\"wrap\"><h1>Two</h1><ul><li>x</li><li>y</li></ul>"));
    // Overlapping b and i are untangled: i is closed with b and opened again for the rest of the
    // text. Attributes without a value get an empty one, as XML demands.
    EXPECT_TRUE(r->chapters[2].html.ends_with("</div><p>tail <input type=\"checkbox\" checked=\"\" disabled=\"\"/> "
                                              "<b>bold <i>both</i></b><i> italic</i></p>"))
        << r->chapters[2].html.substr(r->chapters[2].html.size() - 120);
    ASSERT_TRUE(write_epub(*r, "html-cut", dir / "cut.epub"));
    // RSC-007 is epubcheck's message for a referenced resource that the EPUB does not contain,
    // which is the case for missing.png.
    test::expect_epubcheck_allowing(dir / "cut.epub", {"RSC-007"});
}

TEST(HtmlBook, VeryLongBookOpensAndItsLastChapterReads) {
    // Tens of thousands of headings: more chapters than a ZIP archive holds entries, merged into
    // fewer files while every heading stays in the table of contents.
    test::TestCore tc;
    // A ZIP archive without the ZIP64 extension holds at most 65,535 entries, so 66,000 chapters
    // could not each have a file.
    constexpr int k_headings = 66'000;
    std::string page = "<html><head><title>Long</title></head><body>";
    for (int i = 1; i <= k_headings; ++i) page += fmt::format("<h1>H{}</h1><p>x</p>", i);
    page += "</body></html>";
    test::write_file(tc.dir / "long.html", page);
    auto book = load_book(tc.core->folders(), {"long", tc.dir / "long.html", "html"});
    ASSERT_TRUE(book) << book.error();
    const std::size_t chapters = chapter_count(**book);
    EXPECT_LE(chapters, MAX_BOOK_CHAPTERS);
    EXPECT_GT(chapters, 1u);
    const auto toc = book_toc(**book);
    // The page begins with a heading, so no untitled lead adds an entry and the count must match
    // exactly.
    ASSERT_EQ(toc.size(), static_cast<std::size_t>(k_headings));
    EXPECT_EQ(toc.back().title, fmt::format("H{}", k_headings));
    // Reading the last chapter shows that merging kept the order and did not cut off the end.
    auto last = chapter_content(**book, chapters - 1);
    ASSERT_TRUE(last) << last.error();
    EXPECT_NE(last->html.find(fmt::format("<h1>H{}</h1>", k_headings)), std::string::npos);
}

TEST(HtmlBook, ShortChaptersAreMergedOnlyPastTheCap) {
    auto make = [](int n) {
        std::vector<EpubChapter> chapters;
        for (int i = 1; i <= n; ++i) chapters.push_back(EpubChapter{fmt::format("T{}", i), fmt::format("<p>{}</p>", i)});
        return chapters;
    };
    // Four chapters with a cap of four are exactly at the limit, so the list is left alone and no
    // anchors appear.
    auto few = make(4);
    merge_short_chapters(few, 4);
    EXPECT_EQ(few.size(), 4u);
    EXPECT_TRUE(few[3].anchors.empty());

    auto many = make(10);
    merge_short_chapters(many, 4);
    ASSERT_LE(many.size(), 4u);
    std::vector<std::string> titles;
    std::string html;
    for (const auto& ch : many) {
        titles.push_back(ch.title);
        // A merged chapter keeps the title of its first part. Each later part is recorded as an
        // anchor, whose id must exist in the joined HTML or its table of contents entry would lead
        // nowhere.
        for (const auto& a : ch.anchors) {
            titles.push_back(a.title);
            EXPECT_NE(ch.html.find("<a id=\"" + a.id + "\"></a>"), std::string::npos) << a.id;
        }
        html += ch.html;
    }
    // Reading each chapter's own title and then its anchors gives back the ten titles in their
    // first order, with none lost or repeated.
    EXPECT_EQ(titles, (std::vector<std::string>{"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"}));
    for (int i = 1; i <= 10; ++i) EXPECT_NE(html.find(fmt::format("<p>{}</p>", i)), std::string::npos);
}

}  // namespace
}  // namespace orvel::formats
