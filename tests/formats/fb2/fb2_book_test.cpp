/*
 * Checks how FB2 files are read, from single elements up to a finished EPUB. Small builders
 * assemble documents as strings; meta_of() and html_of() feed them straight to the metadata reader
 * and the markup writer, while the file tests write them to a temporary directory and go through
 * the scanner and convert_fb2. The book that comes out carries chapters, images and a cover name,
 * and the last test hands it to write_epub and epubcheck. Links and picture paths inside the
 * chapters must therefore fit the file names that the EPUB writer gives.
 */
#include "formats/fb2/fb2_book.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/identity.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "support/epub_fixture.h"
#include "library/scan/metadata.h"
#include "support/epubcheck.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace orvel::formats {
namespace {

namespace fs = std::filesystem;

// The arguments go in as they are, without escaping or re-encoding: a caller that names another
// encoding has to pass bytes already in it. The DOCTYPE declares an entity in each document so
// that a test can refer to it.
std::string fb2(std::string_view description, std::string_view bodies, std::string_view encoding = "utf-8") {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"{}\"?>\n"
        "<!DOCTYPE FictionBook [<!ENTITY big \"boom\">]>\n"
        "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" "
        "xmlns:l=\"http://www.w3.org/1999/xlink\"><description>{}</description>{}</FictionBook>",
        encoding, description, bodies);
}

std::string title_info(std::string_view inner) { return fmt::format("<title-info>{}</title-info>", inner); }

std::string png() { return test::make_picture(2, 2); }

// The line breaks around the base64 text are part of the check, since the decoder has to accept
// them. An empty type still writes the attribute, with no value.
std::string binary(std::string_view id, std::string_view bytes, std::string_view type = "image/png") {
    return fmt::format("<binary id=\"{}\" content-type=\"{}\">\n{}\n</binary>", id, type, util::base64_encode(bytes));
}

// Works on tokens directly, so neither file access nor the declared encoding plays a part here.
Fb2Metadata meta_of(std::string_view doc) { return read_fb2_metadata(util::next_markup_token(doc)); }

// Passes the full token range, so a fragment can be converted without a body element around it.
// Picture ids that are not in the map count as missing.
std::string html_of(std::string_view markup, const Fb2PictureMap& pictures = {}) {
    auto tokens = util::next_markup_token(markup);
    return fb2_body_to_html(tokens, 0, tokens.size(), pictures);
}

// Size and modification time are fixed numbers, not those of the file. The format stays "fb2" for
// zipped books too.
core::ScannedFile scanned(const fs::path& p) {
    core::ScannedFile f;
    f.path = p;
    f.format = "fb2";
    f.kind = "text";
    f.size = 10;
    f.mtime = 1;
    return f;
}

// Files shaped like the ones FB2 producers write, each read by the scanner and converted.
TEST(Fb2Book, ScansAndConvertsFiles) {
    test::TempDir dir;
    // The language, series name and series number are padded with spaces on purpose; the expected
    // values are trimmed, and " 2 " has to be read as the number 2.
    const std::string full_info = title_info(
        "<genre>sf</genre><author><first-name>Lev</first-name><last-name>Tolstoy</last-name></author>"
        "<book-title>War &amp; Peace</book-title><lang> ru </lang>"
        "<coverpage><l:image l:href=\"#cover.jpg\"/></coverpage><sequence name=\" Epics \" number=\" 2 \"/>");
    // These are windows-1251 bytes, while the expected values in the table are UTF-8, so the names
    // match only if the declared encoding is applied. A hex escape runs on as long as hex digits
    // follow; here a backslash, a space or "<" ends it.
    const std::string cp1251_info = title_info(
        "<author><first-name>\xCB\xE5\xE2</first-name><last-name>\xD2\xEE\xEB\xF1\xF2\xEE\xE9</last-name></author>"
        "<book-title>\xC2\xEE\xE9\xED\xE0 \xE8 \xEC\xE8\xF0</book-title><lang>ru</lang>");
    const std::string simple_body = "<body><section><title><p>One</p></title><p>Text</p></section></body>";
    // The filler puts 70,000 characters between the title and the body, more than 64 KiB. The
    // title must still be found, and the conversion must still reach the chapter.
    std::string long_description = title_info("<book-title>Long</book-title>") +
                                   "<document-info><program-used>" + std::string(70'000, 'x') +
                                   "</program-used></document-info>";
    // One input file with what the scanner and the converter should make of it. An empty optional
    // means the value has to be absent, not that it goes unchecked.
    struct Case {
        const char* file;
        std::string bytes;
        bool zip = false;
        std::optional<std::string> title, author, series;
        std::optional<double> volume;
        std::optional<std::string> error;  // of the conversion
        std::size_t chapters = 0, images = 0;
        std::optional<std::string> cover;
    } cases[] = {
        {"utf8.fb2", fb2(full_info, simple_body + binary("cover.jpg", png())), false, "War & Peace", "Lev Tolstoy",
         "Epics", 2, std::nullopt, 1, 1, "cover.jpg"},
        {"cp1251.fb2", fb2(cp1251_info, simple_body, "windows-1251"), false, "Война и мир", "Лев Толстой",
         std::nullopt, std::nullopt, std::nullopt, 1, 0, std::nullopt},
        {"zipped.fb2.zip", fb2(full_info, simple_body + binary("cover.jpg", png())), true, "War & Peace",
         "Lev Tolstoy", "Epics", 2, std::nullopt, 1, 1, "cover.jpg"},
        {"no cover.fb2", fb2(full_info, simple_body), false, "War & Peace", "Lev Tolstoy", "Epics", 2,
         std::nullopt, 1, 0, std::nullopt},
        {"broken.fb2", "<FictionBook><description><title-info><book-title>Half</book-title><body><section><p>a",
         false, "Half", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 0, std::nullopt},
        {"long.fb2", fb2(long_description, simple_body), false, "Long", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, 1, 0, std::nullopt},
        {"Saga 3.fb2", "x", false, "Saga 3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0,
         std::nullopt},
    };
    // Damaged input still counts as a book. The file cut off inside a paragraph keeps its title
    // and gives one chapter; the one holding just "x" takes its title from the file name, gets no
    // volume from the 3 in it, and converts to zero chapters. A cover reference without its binary
    // leaves the cover unset.
    for (const auto& c : cases) {
        fs::path p = dir / c.file;
        // The book is the second entry and has an upper-case extension, so it must be found by a
        // case-insensitive look at the names and not by position.
        if (c.zip) test::write_zip(p, {{"readme.txt", "hi"}, {"Book.FB2", c.bytes}});
        else test::write_file(p, c.bytes);
        auto m = library::scan::read_book_metadata(scanned(p), std::nullopt);
        ASSERT_TRUE(m) << c.file;
        EXPECT_EQ(m->title, c.title) << c.file;
        EXPECT_EQ(m->author, c.author) << c.file;
        EXPECT_EQ(m->series, c.series) << c.file;
        EXPECT_EQ(m->volume, c.volume) << c.file;
        auto book = convert_fb2(p);
        ASSERT_TRUE(book) << c.file << ": " << book.error();
        EXPECT_EQ(book->chapters.size(), c.chapters) << c.file;
        EXPECT_EQ(book->images.size(), c.images) << c.file;
        EXPECT_EQ(book->cover, c.cover) << c.file;
    }
    // The entity declared in the DOCTYPE is never expanded.
    test::write_file(dir / "entity.fb2", fb2(full_info, "<body><p>&big;</p></body>"));
    auto entity = convert_fb2(dir / "entity.fb2");
    ASSERT_TRUE(entity);
    // The reference stays as literal text: its ampersand is escaped, so a reader sees "&big;" and
    // not the declared value.
    EXPECT_EQ(entity->chapters.at(0).html, "<p>&amp;big;</p>");
    EXPECT_EQ(meta_of(fb2(full_info, "")).language, "ru");
    // A ZIP archive without an FB2 entry; the scanner keeps the file name's values.
    test::write_zip(dir / "pics.fb2", {{"a.txt", "x"}, {"b.jpg", "y"}});
    // The file is named .fb2 but holds a ZIP archive, so its content has to decide how it is
    // opened.
    auto none = convert_fb2(dir / "pics.fb2");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "unsupported file");
    EXPECT_EQ(library::scan::read_book_metadata(scanned(dir / "pics.fb2"), std::nullopt)->title, "pics");
    EXPECT_FALSE(convert_fb2(dir / "missing.fb2"));
    // Two FB2 entries: the first in the archive's order.
    test::write_zip(dir / "two.fb2", {{"b.fb2", fb2(title_info("<book-title>B</book-title>"), "")},
                                      {"a.fb2", fb2(title_info("<book-title>A</book-title>"), "")}});
    // The document has no body at all, and the conversion still succeeds and carries the title.
    EXPECT_EQ(convert_fb2(dir / "two.fb2")->title, "B");
}

TEST(Fb2Book, ReadsTitleInfo) {
    // Fields left out at the end of a row default to empty optionals, and the loop checks those as
    // absent as well.
    struct Case {
        std::string info;
        std::optional<std::string> title, author, series;
        std::optional<double> index;
        std::optional<std::string> cover;
    } cases[] = {
        {"<author><nickname> nick </nickname></author>", std::nullopt, "nick"},
        {"<author><first-name>A</first-name><nickname>n</nickname></author>", std::nullopt, "A"},
        {"<author><last-name>1</last-name></author><author><last-name>2</last-name></author>"
         "<author><last-name>3</last-name></author><author><last-name>4</last-name></author>",
         std::nullopt, "1, 2, 3"},
        {"<author><first-name>A</first-name><middle-name>B</middle-name><last-name>C</last-name></author>"
         "<translator><first-name>T</first-name></translator>",
         std::nullopt, "A B C"},
        {"<sequence name=\"\"/><sequence name=\"Later\" number=\"IV\"/>", std::nullopt, std::nullopt, "Later"},
        {"<sequence name=\"S\" number=\"2.5\"/><sequence name=\"T\" number=\"3\"/>", std::nullopt, std::nullopt,
         "S", 2.5},
        {"<sequence name=\"S\" number=\"2,5\"/>", std::nullopt, std::nullopt, "S"},
        {"<book-title>Split<!-- c --> Title <emphasis>no</emphasis></book-title>", "Split Title"},
        {"<coverpage><image href=\"##c1\"/></coverpage>", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "c1"},
        {"<coverpage><image href=\"#a\"/><image/></coverpage>", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
    };
    // A nickname counts only where the author has no other name, and four authors give "1, 2, 3".
    // A sequence with an empty name is passed over; "IV" and "2,5" are no numbers, so the series
    // stays and the index is unset. Title text on both sides of a comment is joined, without the
    // text of child elements. "##c1" loses both signs, and a second cover image without a
    // reference leaves no cover.
    for (const auto& c : cases) {
        auto m = meta_of("<description>" + title_info(c.info) + "</description>");
        EXPECT_EQ(m.title, c.title) << c.info;
        EXPECT_EQ(m.author, c.author) << c.info;
        EXPECT_EQ(m.series, c.series) << c.info;
        EXPECT_EQ(m.series_index, c.index) << c.info;
        EXPECT_EQ(m.cover, c.cover) << c.info;
    }
    // Outside title-info nothing counts, and reading stops at its end.
    auto m = meta_of("<src-title-info><author><nickname>x</nickname></author></src-title-info>"
                     "<title-info><lang>en</lang></title-info><title-info><book-title>No</book-title></title-info>");
    // The nickname stood in src-title-info, and the book title in a second title-info after the
    // first had ended.
    EXPECT_FALSE(m.author);
    EXPECT_FALSE(m.title);
    EXPECT_EQ(m.language, "en");
}

TEST(Fb2Book, WritesBodyMarkup) {
    // Maps a binary's id to the file name used under img/. "#missing" has no entry here, so that
    // image leaves no output.
    const Fb2PictureMap pictures{{"p1", "p1.png"}};
    struct Case {
        const char* fb2;
        const char* html;
    } cases[] = {
        {"<empty-line/>", "<p>\u00A0</p>"},
        {"<title><p>A <strong>b</strong></p></title>", "<h2><span>A <strong>b</strong></span></h2>"},
        {"<title><p>One</p><p>Two</p></title>", "<h2><span>One</span><br/><span>Two</span></h2>"},
        {"<p id=\"n&quot;1\">x</p>", "<p id=\"n&quot;1\">x</p>"},
        {"<section><section><section><title><p>t</p></title><subtitle>s</subtitle></section></section></section>",
         "<div><div><div><h4><span>t</span></h4><h4>s</h4></div></div></div>"},
        {"<section><section><title><p>t</p></title></section></section>",
         "<div><div><h3><span>t</span></h3></div></div>"},
        {"<p><a l:href=\"x?a=1&amp;b=2\" type=\"note\">1</a></p>", "<p><a href=\"x?a=1&amp;b=2\">1</a></p>"},
        {"<image l:href=\"#missing\"></image><image l:href=\"#p1\"/>", "<img src=\"img/p1.png\" alt=\"\"/>"},
        {"<poem><stanza><v>line</v></stanza><date>1830</date></poem>", "<div><div><p>line</p></div>1830</div>"},
        {"<epigraph><p>e</p><text-author>who</text-author></epigraph>",
         "<blockquote><p>e</p><p>who</p></blockquote>"},
        {"<section><p>open", "<div><p>open</p></div>"},
        {"</p></p>x &lt;y&gt;", "x &lt;y&gt;"},
        {"<p><emphasis>e</emphasis><strikethrough>s</strikethrough><sub>1</sub><sup>2</sup><code>c</code></p>",
         "<p><em>e</em><s>s</s><sub>1</sub><sup>2</sup><code>c</code></p>"},
        {"<table><tr><th>h</th><td>d</td></tr></table>", "<table><tr><th>h</th><td>d</td></tr></table>"},
    };
    // Heading levels follow the section depth: a title outside sections gives h2, inside two
    // sections h3 and inside three h4. Elements still open at the end are closed, closing tags
    // without an opening one are dropped, and attribute values stay escaped in the output.
    for (const auto& c : cases) EXPECT_EQ(html_of(c.fb2, pictures), c.html) << c.fb2;

    // Nesting far deeper than any call stack allows.
    std::string deep;
    // The sections are left open as well, so the writer has to close 200,000 of them at the end.
    // One function call per level would exhaust the stack.
    for (int i = 0; i < 200'000; ++i) deep += "<section>";
    // Each section becomes "<div>" and "</div>", 5 + 6 = 11 characters, for 2,200,000 in total.
    EXPECT_EQ(html_of(deep).size(), 200'000u * 11);
}

TEST(Fb2Book, MakesChaptersAndPictures) {
    test::TempDir dir;
    // The JPEG signature followed by filler: enough for the type to be told from the bytes, though
    // it is no complete picture.
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(16, 'j');
    std::string body =
        "<body><title><p>Book</p></title>"
        "<section><title><p>Part</p></title><epigraph><p>ep</p></epigraph>"
        "<section><title><p>First</p><p>half</p></title><p>a<a l:href=\"#n1\">1</a></p>"
        "<image l:href=\"#pic\"/></section>"
        "<section><p>untitled</p></section></section></body>"
        "<body name=\"notes\"><section id=\"n1\"><title><p>1</p></title><p>note</p></section>"
        "<section id=\"n2\"><p>no title</p></section></body>"
        "<body name=\"Notes\"><p>   </p></body><body>\n </body>";
    // The binaries cover a repeated id, an empty type, a declared type that contradicts the bytes,
    // and bytes of no known kind. The last one is base64 "YWI=" without its padding, which must be
    // refused and not half decoded.
    std::string binaries = binary("pic", jpeg, "image/jpeg") + binary("pic", jpeg, "image/jpeg") +
                           binary("cover.jpg", png(), "") + binary("img.", jpeg) +
                           binary("odd", "plain bytes", "IMAGE/PNG") +
                           "<binary id=\"cut\">" + util::base64_encode("ab").substr(0, 3) + "</binary>";
    test::write_file(dir / "b.fb2",
                     fb2(title_info("<book-title>B</book-title><coverpage><image l:href=\"#cut\"/></coverpage>"),
                         body + binaries));
    auto book = convert_fb2(dir / "b.fb2");
    ASSERT_TRUE(book) << book.error();
    // The lone outer section is split into its two inner ones, the notes body gives two chapters
    // and the "Notes" body one, although its paragraph is blank. The last body holds nothing but
    // white space and gives none.
    ASSERT_EQ(book->chapters.size(), 5u);
    EXPECT_EQ(book->chapters[0].title, "First half");
    // rfind with position 0 can match at the very start only, so this tests a prefix. The book's
    // and the part's headings go in front of the first chapter, and the part's div is closed
    // before the chapter's own begins.
    EXPECT_EQ(book->chapters[0].html.rfind("<h2><span>Book</span></h2><div><h2><span>Part</span></h2>"
                                           "<blockquote><p>ep</p></blockquote></div><div><h2>",
                                           0),
              0u)
        << book->chapters[0].html;
    // The note reference points into the notes chapter's file.
    EXPECT_NE(book->chapters[0].html.find("<a href=\"c0003.xhtml#n1\">1</a>"), std::string::npos);
    // Two binaries share the id "pic". The second gets its position in front of its name, b0002,
    // and the reference resolves to that later one.
    EXPECT_NE(book->chapters[0].html.find("<img src=\"img/b0002-pic.jpg\" alt=\"\"/>"), std::string::npos);
    EXPECT_EQ(book->chapters[1].title, "");
    EXPECT_EQ(book->chapters[2].title, "1");
    // The id has to survive on the div, or the rewritten note link would have no target.
    EXPECT_EQ(book->chapters[2].html.rfind("<div id=\"n1\">", 0), 0u);
    // An untitled section in the notes body takes "Notes" as its title, while the untitled section
    // of the main body above stays empty.
    EXPECT_EQ(book->chapters[3].title, "Notes");
    EXPECT_EQ(book->chapters[4].title, "");  // "Notes" with a capital N is no notes body
    ASSERT_EQ(book->images.size(), 5u);
    // Names and types are settled separately. An id without an extension gets one, and "cover.jpg"
    // keeps its name though its bytes are PNG. Recognised bytes beat the declared type: "img."
    // claims PNG but becomes JPEG. For "odd" the declared type is the fallback, whatever its
    // letter case.
    const std::pair<const char*, const char*> images[] = {{"pic.jpg", "image/jpeg"},
                                                          {"b0002-pic.jpg", "image/jpeg"},
                                                          {"cover.jpg", "image/png"},
                                                          {"img.jpg", "image/jpeg"},
                                                          {"odd.png", "image/png"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(book->images[i].name, images[i].first);
        EXPECT_EQ(book->images[i].media_type, images[i].second);
    }
    EXPECT_FALSE(book->cover);  // the cover's binary does not decode

    // Two top-level parts give one chapter each; a paragraph between them is left out.
    test::write_file(dir / "parts.fb2",
                     fb2("", "<body><section><section>a</section><section>b</section></section><p>lost</p>"
                             "<section><title><p>P2</p></title></section></body>"));
    auto parts = convert_fb2(dir / "parts.fb2");
    ASSERT_TRUE(parts);
    // The first part holds two inner sections yet stays one chapter, unlike the single outer
    // section of the book above, which was split.
    ASSERT_EQ(parts->chapters.size(), 2u);
    EXPECT_EQ(parts->chapters[1].title, "P2");
    for (const auto& ch : parts->chapters) EXPECT_EQ(ch.html.find("lost"), std::string::npos);
}

TEST(Fb2Book, ConvertedBookPassesEpubcheck) {
    test::TempDir dir;
    // Puts many body elements into one valid book, with a note link, a picture that is also the
    // cover, and a nested section, so that their output is checked together as EPUB content.
    std::string doc = fb2(
        title_info("<author><first-name>A</first-name><last-name>B</last-name></author><book-title>Check</book-title>"
                   "<lang>en</lang><coverpage><image l:href=\"#cover.png\"/></coverpage>"
                   "<sequence name=\"S\" number=\"1\"/>"),
        "<body><title><p>Check</p></title><section><title><p>One</p><p>Two</p></title>"
        "<epigraph><p>e</p><text-author>t</text-author></epigraph><p>a <emphasis>b</emphasis> "
        "<a l:href=\"#n1\" type=\"note\">[1]</a></p><empty-line/><poem><stanza><v>v</v></stanza></poem>"
        "<image l:href=\"#cover.png\"/><section><title><p>Sub</p></title><subtitle>s</subtitle>"
        "<table><tr><td>c</td></tr></table></section></section><section><p>two</p></section></body>"
        "<body name=\"notes\"><section id=\"n1\"><title><p>1</p></title><p>note</p></section></body>" +
            binary("cover.png", png()));
    test::write_file(dir / "c.fb2", doc);
    // Goes through convert_document with the format name, so the choice of converter is covered
    // along with the conversion.
    auto book = convert_document(dir / "c.fb2", "fb2");
    ASSERT_TRUE(book) << book.error();
    // The converted book is passed on unchanged. Its note link names a chapter file by number, so
    // converter and writer must number the chapters alike: the two main sections come first and
    // the note lands in the third file.
    ASSERT_TRUE(write_epub(*book, "0123456789abcdef", dir / "c.epub"));
    test::expect_epubcheck(dir / "c.epub");
}

}  // namespace
}  // namespace orvel::formats
