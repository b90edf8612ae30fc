/*
 * Covers the way from a Markdown file to a book: front matter is split off, the body is cut into
 * chapters at its top-level headings, nesting is bounded, and each chapter is rendered to HTML on
 * its own. The early tests call these steps directly on strings, so the expected values show each
 * step's exact rules. The later ones run convert_document on real files and look at metadata,
 * chapters and embedded images together. Limits on size, nesting, table cells and rendering time
 * are tested by going just past them or far beyond them.
 */
#include "formats/markdown/markdown_book.h"

#include <gtest/gtest.h>

#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "support/epubcheck.h"
#include "support/test_support.h"

namespace orvel::formats {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Keys are lowercased and split from their value at the first colon, so "Part 1: Begin" stays
// whole. Repeated keys are kept in order. Lines are read one by one and not as YAML lists: an item
// without a colon and a key without a value give no entry, while "- Lee: Jr" gives the key "-
// lee".
TEST(MarkdownBook, ReadsFrontMatter) {
    struct Case {
        std::string text;
        Entries entries;
        std::string body;
    } cases[] = {
        {"---\nTitle: My Book\n---\n# One\n", {{"title", "My Book"}}, "# One\n"},
        {"\xEF\xBB\xBF---\ntitle: 'The Book'\n---\nx", {{"title", "The Book"}}, "x"},
        {"---\r\ntitle: \"The 'Book'\"\r\n---\r\nx", {{"title", "The 'Book"}}, "x"},
        {"---\ntitle:\nauthors:\n  - Kim\n  - Lee: Jr\n---\nx", {{"- lee", "Jr"}}, "x"},
        {"---\ntitle: Part 1: Begin\nSeries Index: 2\ntitle: Second\n---\nx",
         {{"title", "Part 1: Begin"}, {"series index", "2"}, {"title", "Second"}},
         "x"},
        {"--- notes\nlang: ko\n----\n- one\n- two\n", {{"lang", "ko"}}, " one\n- two\n"},
        {"---\nno closing line\n", {}, "---\nno closing line\n"},
        {"---\n---", {}, ""},
        {"Plain text\n---\n", {}, "Plain text\n---\n"},
    };
    // A byte order mark and CRLF line ends are accepted. The opening and closing lines need only
    // begin with three dashes, but without a closing line the text is returned whole as the body.
    for (const auto& c : cases) {
        auto fm = read_markdown_front_matter(c.text);
        EXPECT_EQ(fm.entries, c.entries) << c.text;
        EXPECT_EQ(fm.body, c.body) << c.text;
    }
}

TEST(MarkdownBook, TitlesAndChapters) {
    struct TitleCase {
        const char* text;
        std::optional<std::string> title;
    } titles[] = {
        {"intro\n# Title ##\n", "Title"},
        {"# Title # \n", "Title #"},
        {"# ###\n# Later\n", std::nullopt},
        {"```\n# In Fence\n```\n# Real\n", "In Fence"},
        {"## Two\n#Tight\n", std::nullopt},
    };
    // The first line that starts with # and a space decides, even if nothing is left once the
    // closing marks are removed: "# ###" gives no title and Later is not tried. Closing marks are
    // removed only at the very end of the line, so a trailing space keeps them. Fences are not
    // tracked here, unlike in the chapter split.
    for (const auto& c : titles) EXPECT_EQ(markdown_title(c.text), c.title) << c.text;

    struct SplitCase {
        std::string body;
        std::vector<std::string> titles;
    } splits[] = {
        {"# One\ntext\n# Two\n", {"One", "Two"}},
        {"intro\n\n# A\n", {"", "A"}},
        {"  \n\n# A\n", {"A"}},
        {"# Title ##\n# C#\n#   two   words  \n", {"Title", "C", "two words"}},
        {"## Part\n#Part\n\t# Indented\n", {""}},
        {"# A\n  ```\n# Notes\n```\n~~~\n# Tilde\n~~~\n# B\n", {"A", "B"}},
        {"# A\n````\n# x\n```\n# B\n", {"A", "B"}},
        {"# A\n```\n# never\n# again\n", {"A"}},
        {"# A\n<!--\n# In comment\n-->\n", {"A", "In comment"}},
        {"", {""}},
        {"no heading\n", {""}},
    };
    // Only a # at the start of a line and followed by a space cuts, so deeper, tight and indented
    // headings do not. Headings inside a fence are ignored, and an unclosed fence hides all that
    // follow it, whereas an HTML comment hides none. Blank text before the first heading adds no
    // chapter, yet an empty body still gives one untitled chapter, so the list is never empty in
    // these cases.
    for (const auto& c : splits) {
        auto chapters = split_markdown_chapters(c.body);
        std::vector<std::string> got;
        for (const auto& ch : chapters) got.push_back(ch.title);
        EXPECT_EQ(got, c.titles) << c.body;
    }
    auto two = split_markdown_chapters("# One\ntext\n# Two");
    ASSERT_EQ(two.size(), 2u);
    // A chapter keeps its heading line and its line ends exactly, so the pieces joined together
    // give the input again.
    EXPECT_EQ(two[0].markdown, "# One\ntext\n");
    EXPECT_EQ(two[1].markdown, "# Two");
}

TEST(MarkdownBook, RendersTheBookForms) {
    struct Case {
        const char* md;
        const char* html;
    } cases[] = {
        {"# One\n", "<h1>One</h1>\n"},
        {"Hello *em* **strong** `co<de>` ~~gone~~\n", "<p>Hello <em>em</em> <strong>strong</strong> <code>co&lt;de&gt;</code> <del>gone</del></p>\n"},
        {"\"Quoted\" it's -- --- ...\n", "<p>\u201cQuoted\u201d it\u2019s \u2013 \u2014 \u2026</p>\n"},
        {"```rust extra\nfn main() {}\n```\n", "<pre><code class=\"language-rust\">fn main() {}\n</code></pre>\n"},
        {"~~~\n<b>\n~~~\n", "<pre><code>&lt;b&gt;\n</code></pre>\n"},
        {"| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n",
         "<table><thead><tr><th style=\"text-align: left\">a</th><th style=\"text-align: center\">b</th>"
         "<th style=\"text-align: right\">c</th></tr></thead><tbody>\n<tr><td style=\"text-align: left\">1</td>"
         "<td style=\"text-align: center\">2</td><td style=\"text-align: right\">3</td></tr>\n</tbody></table>\n"},
        {"| a |\n|---|\n", "<table><thead><tr><th>a</th></tr></thead><tbody>\n</tbody></table>\n"},
        {"- [x] done\n- [ ] open\n",
         "<ul>\n<li><input disabled=\"\" type=\"checkbox\" checked=\"\"/>\ndone</li>\n"
         "<li><input disabled=\"\" type=\"checkbox\"/>\nopen</li>\n</ul>\n"},
        {"3. three\n4. four\n", "<ol start=\"3\">\n<li>three</li>\n<li>four</li>\n</ol>\n"},
        {"Text[^n].\n\n[^n]: The note.\n\nAfter.\n",
         "<p>Text<sup class=\"footnote-reference\"><a href=\"#n\">1</a></sup>.</p>\n"
         "<div class=\"footnote-definition\" id=\"n\"><sup class=\"footnote-definition-label\">1</sup><p>The note.</p>\n"
         "</div>\n<p>After.</p>\n"},
        {"![alt *x*](<pics/a b.png> \"T\") <a@b.com> https://bare.example\n",
         "<p><img src=\"pics/a%20b.png\" alt=\"alt x\" title=\"T\" /> <a href=\"mailto:a@b.com\">a@b.com</a> "
         "https://bare.example</p>\n"},
        {"[l](http://x.y/?a=1&b='2'), line  \nbreak\n***\n",
         "<p><a href=\"http://x.y/?a=1&amp;b=&#x27;2&#x27;\">l</a>, line<br />\nbreak</p>\n<hr />\n"},
        {"<div class=\"raw\">\n*kept*\n</div>\n\n> quote\n", "<div class=\"raw\">\n*kept*\n</div>\n<blockquote>\n<p>quote</p>\n</blockquote>\n"},
        {"![é](é.png)\n", "<p><img src=\"%C3%A9.png\" alt=\"é\" /></p>\n"},
    };
    // The strings are compared whole, so line breaks and attribute order count too. Only the first
    // word after a fence names the language, column alignment becomes an inline style, and raw
    // HTML passes through. Spaces and non-ASCII bytes in image paths are percent-encoded, so é,
    // two bytes in UTF-8, becomes %C3%A9. A bare address stays plain text, while one in angle
    // brackets becomes a link.
    for (const auto& c : cases) EXPECT_EQ(render_markdown_html(c.md), c.html) << c.md;

    // Deep nesting renders without recursion.
    std::string deep(100000, '>');
    deep += " x\n";
    // Only the survival of the text is checked: one call level per quote mark would mean 100,000
    // nested calls.
    EXPECT_NE(render_markdown_html(deep).find("x"), std::string::npos);
}

TEST(MarkdownBook, ConvertsAReadme) {
    test::TempDir dir;
    fs::create_directories(dir / "repo" / "docs");
    const std::string png = test::make_picture(6, 4);
    test::write_file(dir / "repo" / "docs" / "shot one.png", png);
    // A real picture one level above the README's folder, so the untouched ../secret.png reference
    // below is not due to a missing file.
    test::write_file(dir / "secret.png", test::make_picture(2, 2));
    const std::string readme =
        "---\ntitle: Orvel Notes\nauthor: Jane\nseries: Handbooks\nseries_index: 2.5\nlang: ko\n---\n"
        "Intro line before any heading.\n\n"
        "# Getting started\n\n[![Build](https://ci.example.com/badge.svg)](https://ci.example.com)\n\n"
        "![screenshot](<docs/shot one.png>)\n![again](docs/shot%20one.png)\n![escape](../secret.png)\n\n"
        "```bash\n# not a chapter\nmake install\n```\n\n"
        "| Option | Default |\n|--------|--------:|\n| `-j` | 4 |\n\n"
        "- [x] build\n- [ ] test\n\nSee the note[^1].\n\n[^1]: A footnote.\n\n"
        "# Usage\n\nRun it[^1].\n";
    test::write_file(dir / "repo" / "README.md", readme);
    auto r = convert_document(dir / "repo" / "README.md", "md");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "Orvel Notes");
    EXPECT_EQ(r->author, "Jane");
    EXPECT_EQ(r->series, "Handbooks");
    EXPECT_EQ(r->series_index, 2.5);
    EXPECT_EQ(r->language, "ko");
    ASSERT_EQ(r->chapters.size(), 3u);
    // The intro line stands before any heading, so it gets a chapter without a title.
    EXPECT_EQ(r->chapters[0].title, "");
    EXPECT_EQ(r->chapters[1].title, "Getting started");
    EXPECT_EQ(r->chapters[2].title, "Usage");
    const std::string& c1 = r->chapters[1].html;
    EXPECT_TRUE(c1.starts_with("<h1>Getting started</h1>\n")) << c1;
    EXPECT_NE(c1.find("<img src=\"https://ci.example.com/badge.svg\""), std::string::npos);
    // One link writes the space in angle brackets and the other as %20. Both resolve to the same
    // file, so both get i0001.png and the book stores it once.
    EXPECT_NE(c1.find("<img src=\"img/i0001.png\" alt=\"screenshot\"/>"), std::string::npos) << c1;
    EXPECT_NE(c1.find("<img src=\"img/i0001.png\" alt=\"again\"/>"), std::string::npos) << c1;
    // A path that leaves the README's folder keeps its src and is not embedded.
    EXPECT_NE(c1.find("<img src=\"../secret.png\""), std::string::npos);
    // The # line inside the bash fence stays code and does not start a chapter.
    EXPECT_NE(c1.find("<pre><code class=\"language-bash\"># not a chapter"), std::string::npos);
    EXPECT_NE(c1.find("<th style=\"text-align: right\">Default</th>"), std::string::npos);
    EXPECT_NE(c1.find("<a href=\"#1\">1</a>"), std::string::npos);
    // The footnote defined in the first chapter does not reach the second.
    EXPECT_EQ(r->chapters[2].html, "<h1>Usage</h1>\n<p>Run it[^1].</p>\n");
    ASSERT_EQ(r->images.size(), 1u);
    EXPECT_EQ(r->images[0].data, png);

    // No front matter, no heading: the file name is the title.
    test::write_file(dir / "notes.tar.md", "just text\n");
    auto plain = convert_document(dir / "notes.tar.md", "md");
    ASSERT_TRUE(plain);
    // Only the last extension is removed, so notes.tar.md gives notes.tar.
    EXPECT_EQ(plain->title, "notes.tar");
    EXPECT_FALSE(plain->language);
}

TEST(MarkdownBook, NestingIsFlattenedBeforeTheParserSeesIt) {
    // Repeats unit n times; n = 0 gives an empty string.
    auto times = [](std::string_view unit, std::size_t n) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += unit;
        return s;
    };
    // 150 levels are more than the limit. The brackets case shows the sum: of 150 opening brackets
    // the last 50 are escaped, which leaves 100 as they are.
    const std::string deep = times(">", 150);
    const std::string kept = times(">", MAX_MARKDOWN_NESTING);
    const std::string wide_head = "|" + times(" a |", 150) + "\n", wide_rule = "|" + times("---|", 150) + "\n";
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"quotes", deep + " text\n", kept + "text\n"},
        {"list markers", times("- ", 150) + "x\n", times("- ", MAX_MARKDOWN_NESTING) + "x\n"},
        {"indentation", std::string(500, ' ') + "- x\n", std::string(2 * MAX_MARKDOWN_NESTING, ' ') + "- x\n"},
        {"brackets", times("[", 150) + "x\n", times("[", MAX_MARKDOWN_NESTING) + times("\\[", 50) + "x\n"},
        {"brackets close", "[[a]] [b] \\[\n\n[c]\n", "[[a]] [b] \\[\n\n[c]\n"},
        {"wide table", wide_head + wide_rule + "| 1 |\n", wide_head + "\\" + wide_rule + "| 1 |\n"},
        {"narrow table", "| a | b |\n|---|:-:|\n| 1 | 2 |\n", "| a | b |\n|---|:-:|\n| 1 | 2 |\n"},
        {"ordinary text", "> quote\n> - item\n>   1. deeper\n\n    code\n", "> quote\n> - item\n>   1. deeper\n\n    code\n"},
    };
    // Surplus quote and list markers are dropped, and indentation is cut to two spaces for each
    // permitted level. Surplus brackets are escaped instead, so they remain visible as text. A
    // table that is too wide gets a backslash before its rule line, which then no longer marks a
    // table. Input within the limits must come back unchanged, byte for byte.
    for (const auto& c : cases) EXPECT_EQ(bound_markdown(c.in), c.out) << c.what;

    // Rows of a table are counted at its header's width, nesting past three levels by line; past
    // either budget the file is refused.
    const std::string rows = "| a | b | c | d |\n|---|---|---|---|\n" + times("|\n", MAX_MARKDOWN_TABLE_CELLS / 4 - 1);
    // A row holding a single | still counts as four cells, the width of the header. With the
    // header making up for the one row subtracted, the total is exactly the budget, and one
    // further row passes it.
    EXPECT_TRUE(bound_markdown(rows));
    EXPECT_FALSE(bound_markdown(rows + "|\n"));
    EXPECT_TRUE(bound_markdown(times("> > > a\n", 1000), 0));
    EXPECT_TRUE(bound_markdown(times("> > > > a\n", 500), 500));
    EXPECT_FALSE(bound_markdown(times("> > > > a\n", 501), 500));

    // A file nested thousands deep converts, to no more than the nesting kept.
    test::TempDir dir;
    test::write_file(dir / "deep.md", times(">", 5000) + " deep\n\n" + times("[", 5000) + "\n");
    // Goes through the whole conversion, which shows that the bound is applied there and not just
    // when bound_markdown is called directly.
    auto r = convert_document(dir / "deep.md", "md");
    ASSERT_TRUE(r) << r.error();
    std::size_t quotes = 0;
    for (std::size_t at = 0; (at = r->chapters[0].html.find("<blockquote>", at)) != std::string::npos; ++at) ++quotes;
    // An exact match means that the surplus quotes are gone while none of the permitted ones were
    // lost.
    EXPECT_EQ(quotes, MAX_MARKDOWN_NESTING);

    // A file past the Markdown cap is refused before it is read.
    test::write_file(dir / "big.md", std::string(MAX_MARKDOWN_BYTES + 1, 'a'));
    auto big = convert_document(dir / "big.md", "md");
    ASSERT_FALSE(big);
    // The file is one byte over the cap, and the error names its path.
    EXPECT_EQ(big.error(), "file too large: " + (dir / "big.md").string());
}

// cmark-gfm's time grows with the cube of a paragraph that mixes emphasis and links: such a
// file is refused at the renderer's deadline, not parsed for minutes.
TEST(MarkdownBook, RenderingPastItsDeadlineIsRefused) {
    // The loop appends the 21-byte unit without a line break, so the whole text of at least 256
    // KiB is one paragraph.
    std::string dense;
    while (dense.size() < 256 * 1024) dense += "*a* [b](c) `d` **e** ";
    std::vector<EpubImage> images;
    const std::vector<MarkdownChapter> chapters{{"Dense", dense + "\n"}};
    const auto started = std::chrono::steady_clock::now();
    // The limit is 500 ms, and a render that runs out of time returns an empty result rather than
    // partial chapters.
    EXPECT_FALSE(render_markdown_chapters(chapters, ".", images, util::ChildLimits{std::chrono::milliseconds(500)}));
    // Five seconds leave ample room above the 500 ms for stopping the work on a slow machine, yet
    // would expose a deadline that is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Split into ordinary paragraphs the same text renders.
    const std::vector<MarkdownChapter> short_paragraphs{{"Light", "*a* [b](c)\n\n**e** `d`\n"}};
    // Without the last argument the default limits apply, and the chapter title is passed through
    // to the result.
    auto light = render_markdown_chapters(short_paragraphs, ".", images);
    ASSERT_TRUE(light);
    ASSERT_EQ(light->size(), 1u);
    EXPECT_NE((*light)[0].html.find("<em>a</em>"), std::string::npos);
    EXPECT_EQ((*light)[0].title, "Light");
}

// The tags left open here run across blank lines and up to the next heading, so they must be
// closed where their chapter ends.
TEST(MarkdownBook, RawHtmlBecomesWellFormedXhtml) {
    test::TempDir dir;
    test::write_file(dir / "pic.png", test::make_picture(4, 4));
    test::write_file(dir / "raw.md", "# Raw\n\n<div class=\"box\"><p>open <br> line <img src=\"pic.png\"> <img src=\"gone.png\">\n\n"
                                     "text with <b>bold and <hr>\n\n# Next\n\n<ul><li>a<li>b\n");
    auto r = convert_document(dir / "raw.md", "md");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->chapters.size(), 2u);
    // Void elements are closed as XML requires, and the img that had no alt receives an empty one.
    EXPECT_NE(r->chapters[0].html.find("<br/>"), std::string::npos) << r->chapters[0].html;
    EXPECT_NE(r->chapters[0].html.find("<img src=\"img/i0001.png\" alt=\"\"/>"), std::string::npos) << r->chapters[0].html;
    // The next li closes the first item, and the end of the chapter closes the second one and the
    // list, with the final line break left inside.
    EXPECT_NE(r->chapters[1].html.find("<li>a</li><li>b\n</li></ul>"), std::string::npos) << r->chapters[1].html;
    ASSERT_TRUE(write_epub(*r, "md-raw", dir / "raw.epub"));
    // gone.png does not exist, so its reference stays in the chapter and epubcheck reports it as
    // RSC-007; that one message is allowed.
    test::expect_epubcheck_allowing(dir / "raw.epub", {"RSC-007"});
}

// Several keys feed one field: authors fills the author, and volume or series_index the number. A
// series_index that is not a number leaves the field empty, and the volume beside it is not tried.
// The title falls back to a heading but not to the file name, as only text is passed in.
TEST(MarkdownBook, ScanMetadata) {
    struct Case {
        std::string text;
        MarkdownMetadata meta;
    } cases[] = {
        {"---\ntitle: T\nauthors: A, B\nseries: S\nvolume: 3\n---\n", {"T", "A, B", "S", 3.0}},
        {"---\nseries_index: vol. 2\nvolume: 2\n---\n# Heading\n", {"Heading", std::nullopt, std::nullopt, std::nullopt}},
        {"---\nseries_index: inf\n---\n", {std::nullopt, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()}},
        {std::string(300000, 'x') + "\n# Too late\n", {}},
    };
    // In the last case 300,000 characters come before the heading, and it is no longer found: the
    // scan looks at a limited part at the start of the text.
    for (const auto& c : cases) {
        auto m = read_markdown_metadata(c.text);
        EXPECT_EQ(m.title, c.meta.title);
        EXPECT_EQ(m.author, c.meta.author);
        EXPECT_EQ(m.series, c.meta.series);
        // The word inf is read as a number, and infinity equals itself, so the plain comparison
        // works for it.
        EXPECT_EQ(m.volume, c.meta.volume);
    }
}

}  // namespace
}  // namespace orvel::formats
