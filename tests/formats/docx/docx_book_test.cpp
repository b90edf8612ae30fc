/*
 * Checks the conversion of Word documents into chapters, from a single run up to a finished EPUB.
 * Small helpers build body XML, package() wraps it into the entries of a .docx, and convert_docx
 * reads the zip written from them. Underneath, a DocxWalker goes through the markup tokens and
 * feeds a DocxAssembler, which holds the blocks, measures them against a cap and gives the
 * chapters in finish(); one test drives these two directly. The style, numbering and relationship
 * samples are shared constants, so a change to one can touch many expected strings.
 */
#include "formats/docx/docx_book.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/epub_fixture.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "library/scan/metadata.h"
#include "support/epubcheck.h"
#include "support/test_support.h"

namespace orvel::formats {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

constexpr const char* k_ns =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\"";

// The body goes in as raw XML, so the caller must escape it. The section settings at the end hold
// no text and must leave no trace in the chapters.
std::string document_xml(const std::string& body) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document {}><w:body>{}"
                       "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>",
                       k_ns, body);
}

// Word's styles part: Title and heading 1-3 by their built-in names, under ids that are not
// the names (a localised Word writes "berschrift1"-like ids).
const std::string k_styles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:styles "
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Titel\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"berschrift1\"><w:name w:val=\"heading 1\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"berschrift2\"><w:name w:val=\"heading 2\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Deep\"><w:name w:val=\"heading 12\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Zero\"><w:name w:val=\"heading 0\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Big\"><w:name w:val=\"heading 300\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Outline0\"><w:name w:val=\"Part Head\"/>"
    "<w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Outline2\"><w:name w:val=\"Minor\"/>"
    "<w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"NamedOutline\"><w:name w:val=\"heading 2\"/>"
    "<w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"BodyOutline\"><w:name w:val=\"Plain\"/>"
    "<w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/></w:style>"
    "</w:styles>";

// numId 1: bullets at level 0 (numbers deeper); numId 2: decimal at level 0 (bullets deeper).
const std::string k_numbering =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:numbering "
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"hybridMultilevel\"/>"
    "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\xef\x82\xb7\"/></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\">"
    "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "</w:numbering>";

// Targets come in two forms: media/image1.png is relative to the word folder,
// /word/media/image2.jpeg starts at the package root. rId7 names a picture format that is left out
// of the book, and the picture case also asks for rId99, which has no entry. numbering.xml has
// none either, so the list cases need that part to be found by its name.
const std::string k_rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
    "Target=\"media/image1.png\"/>"
    "<Relationship Id=\"rId6\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
    "Target=\"/word/media/image2.jpeg\"/>"
    "<Relationship Id=\"rId7\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
    "Target=\"media/image3.emf\"/>"
    "<Relationship Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
    "Target=\"https://example.com/\" TargetMode=\"External\"/>"
    "</Relationships>";

// The explicit length keeps the zero bytes: 8 of signature, 4 of chunk length and 4 of chunk name
// make 16. The rest is filler, so the data cannot be decoded as a picture.
const std::string k_png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(30, 'p');
const std::string k_jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(30, 'j');

std::string core_xml(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\">" +
           inner + "<cp:lastModifiedBy>Someone</cp:lastModifiedBy></cp:coreProperties>";
}

std::vector<ZipEntry> package(const std::string& body, bool styles = true, bool numbering = true) {
    std::vector<ZipEntry> e = {
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
        {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>"},
        {"word/document.xml", document_xml(body)},
        {"word/_rels/document.xml.rels", k_rels},
        {"word/media/image1.png", k_png},
        {"word/media/image2.jpeg", k_jpeg},
        {"word/media/image3.emf", std::string("\x01\0\0\0", 4) + "emf"},
    };
    if (styles) e.push_back({"word/styles.xml", k_styles});
    if (numbering) e.push_back({"word/numbering.xml", k_numbering});
    return e;
}

std::string para(const std::string& ppr, const std::string& runs) {
    return "<w:p w:rsidR=\"00A1\">" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + runs + "</w:p>";
}
// The text is put in unescaped: a caller writes entities itself and can slip in an element, as the
// heading with a break inside does.
std::string run(const std::string& text, const std::string& rpr = "") {
    return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
           "</w:t></w:r>";
}
std::string styled(const std::string& style, const std::string& text) {
    return para("<w:pStyle w:val=\"" + style + "\"/>", run(text));
}
// ListParagraph is not in k_styles, so the numPr element alone makes this a list item. The level
// counts from 0.
std::string item(const std::string& num, int level, const std::string& text) {
    return para(fmt::format("<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/>"
                            "</w:numPr>",
                            level, num),
                run(text));
}
// rid leads through k_rels to the media entry. The name in docPr is not used as alt text: the
// expected images have an empty alt.
std::string picture(const std::string& rid) {
    return "<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Picture 1\"/><a:graphic><a:graphicData>"
           "<pic:pic><pic:blipFill><a:blip r:embed=\"" +
           rid + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

// An ASSERT cannot be used in a function that returns a value, so a failed conversion is recorded
// by the EXPECT and an empty list goes back; the caller can go on with its next case.
std::vector<EpubChapter> convert_body(const fs::path& dir, const std::string& body, bool styles = true,
                                      bool numbering = true, std::vector<EpubImage>* images = nullptr) {
    const fs::path p = dir / "t.docx";
    test::write_zip(p, package(body, styles, numbering));
    auto r = convert_docx(p);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    if (images) *images = r->images;
    return r->chapters;
}

// The title in brackets marks where a chapter begins, so one string shows both the split and the
// content; empty brackets mean a chapter without a title.
std::string joined(const std::vector<EpubChapter>& chapters) {
    std::string out;
    for (const auto& c : chapters) out += "[" + c.title + "]" + c.html;
    return out;
}

// The text cases fix these rules: bold lies outside italic and italic outside underline, and a val
// of 0 for bold or none for underline switches it off. A tab becomes an em space (U+2003) and a
// page break a line break. Deleted text and field instructions go, inserted text stays. A body
// paragraph with nothing in it is dropped, but one that holds just a tab is kept.
TEST(DocxBook, RendersBody) {
    test::TempDir dir;
    // A style's name gives the heading level; an id such as Heading3 does so when k_styles has no
    // such style. Levels past 3 are written as h3, so heading 12 is one. Title and level 1 open a
    // new chapter, and an h2 stays inside the current one. The chapter title folds runs of spaces
    // and loses the break, while the heading keeps both: Next, break, Part is titled NextPart.
    struct Case {
        const char* what;
        // Outline levels count from 0, so 0, 1 and 2 give h1, h2 and h3, and 9 means body text.
        // The paragraph's own level beats its style: berschrift2 with level 9 is a plain
        // paragraph. Within a style the name beats the level: NamedOutline is called heading 2 and
        // has level 0, and comes out as h2. A level that is no number is ignored.
        std::string body;
        // One format holds for a whole list, that of level 0: numId 1 has numbers at level 1 and
        // numId 2 has bullets there, yet both nest their own kind. A jump opens the levels
        // between, so a first item at level 2 gets three nested lists. Without a numbering part
        // the list has bullets.
        std::string want;
        // Each flag leaves out one part of the package. Without styles the ids themselves are
        // matched, and heading1 works as well as Heading1.
        bool styles = true, numbering = true;
    } cases[] = {
        {"runs", para("", run("plain ") + run("b", "<w:b/>") + run("i", "<w:i/>") + run("u", "<w:u w:val=\"single\"/>") +
                              run("all", "<w:b/><w:i/><w:u/>") + run("nb", "<w:b w:val=\"0\"/>") +
                              run("ob", "<w:b w:val=\"off\"/>") + run("nu", "<w:u w:val=\"none\"/>")),
         "[]<p>plain <strong>b</strong><em>i</em><u>u</u><strong><em><u>all</u></em></strong>nb<strong>ob</strong>nu</p>"},
        {"escaping, tabs, breaks, dropped text",
         para("", run("a &amp; &lt;b&gt; &quot;q&quot;") + "<w:r><w:tab/><w:t>x</w:t><w:br w:type=\"page\"/></w:r>" +
                      "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>kept</w:t></w:r></w:ins>" +
                      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>") +
             para("", "") + para("", "<w:r><w:tab/></w:r>"),
         "[]<p>a &amp; &lt;b&gt; &quot;q&quot;\u2003x<br/>kept</p><p>\u2003</p>"},
        {"hyperlink text stays, footnote mark goes",
         para("", "<w:hyperlink r:id=\"rId8\" w:history=\"1\"><w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/></w:rPr>"
                  "<w:t>site</w:t></w:r></w:hyperlink>" +
                      std::string("<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr>"
                                  "<w:footnoteReference w:id=\"1\"/></w:r>")),
         "[]<p>site</p>"},
        {"headings by style name, by id, chapters",
         styled("Titel", "The  Book") + styled("berschrift2", "Sub") + para("", run("one")) +
             styled("berschrift1", "Next<w:br/>Part") + styled("Heading3", "h3 by id") + styled("Deep", "deep") +
             styled("Zero", "zero") + styled("Big", "big") + styled("Heading0", "id zero"),
         "[The Book]<h1>The  Book</h1><h2>Sub</h2><p>one</p>[NextPart]<h1>Next<br/>Part</h1><h3>h3 by id</h3>"
         "<h3>deep</h3>[zero]<h1>zero</h1><p>big</p><p>id zero</p>"},
        {"headings by outline level, in the paragraph and in its style",
         para("<w:outlineLvl w:val=\"0\"/>", run("P0")) + para("<w:outlineLvl w:val=\"1\"/>", run("P1")) +
             styled("Outline2", "S2") + styled("Outline0", "S0") +
             para("<w:pStyle w:val=\"berschrift2\"/><w:outlineLvl w:val=\"9\"/>", run("body")) +
             styled("NamedOutline", "named") + styled("BodyOutline", "plain") +
             para("<w:outlineLvl w:val=\"x\"/>", run("odd")),
         "[P0]<h1>P0</h1><h2>P1</h2><h3>S2</h3>[S0]<h1>S0</h1><p>body</p><h2>named</h2><p>plain</p><p>odd</p>"},
        {"headings without styles part",
         styled("heading1", "A") + styled("Heading4", "B") + styled("Title", "C") + styled("Heading1", "D") +
             styled("Heading1", "E"),
         "[A]<h1>A</h1><h3>B</h3>[C]<h1>C</h1>[D]<h1>D</h1>[E]<h1>E</h1>", false},
        {"bullet list nesting 0 1 0",
         item("1", 0, "a") + item("1", 1, "b") + item("1", 0, "c"),
         "[]<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>"},
        {"numbered list, bullets deeper, then bullets",
         item("2", 0, "1") + item("2", 1, "1.1") + item("1", 0, "dot"),
         "[]<ol><li>1<ol><li>1.1</li></ol></li></ol><ul><li>dot</li></ul>"},
        {"first item at level 2", item("2", 2, "x") + para("", run("after")),
         "[]<ol><li><ol><li><ol><li>x</li></ol></li></ol></li></ol><p>after</p>"},
        {"no numbering part: bullets", item("2", 0, "x"), "[]<ul><li>x</li></ul>", true, false},
        {"ilvl without numid, numid 0",
         para("<w:numPr><w:ilvl w:val=\"1\"/></w:numPr>", run("x")) +
             para("<w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"0\"/></w:numPr>", run("y")) + item("2", 0, ""),
         "[]<ul><li><ul><li>x</li><li>y</li></ul></li></ul><ol><li></li></ol>"},
        {"table, nested table, list split by table",
         item("1", 0, "a") +
             "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"4\"/></w:tblGrid>"
             "<w:tr><w:tc><w:tcPr><w:tcW w:w=\"4\"/></w:tcPr>" +
             styled("Heading1", "cell") +
             "<w:tbl><w:tr><w:tc>" + para("", run("inner")) + "</w:tc></w:tr></w:tbl></w:tc><w:tc>" + para("", "") +
             "</w:tc></w:tr></w:tbl>" + item("1", 0, "b"),
         "[]<ul><li>a</li></ul><table><tr><td><p>cell</p><p>inner</p></td><td><p></p></td></tr></table>"
         "<ul><li>b</li></ul>"},
        {"pictures",
         para("", picture("rId5") + picture("rId7") + picture("rId6") + picture("rId5") + picture("rId99")),
         "[]<p><img src=\"img/d0001.png\" alt=\"\"/><img src=\"img/d0002.jpg\" alt=\"\"/>"
         "<img src=\"img/d0001.png\" alt=\"\"/></p>"},
        {"paragraph inside a paragraph (text box)",
         para("", run("outer") + "<w:r><w:pict><v:textbox><w:txbxContent>" + para("", run("inner")) +
                      "</w:txbxContent></v:textbox></w:pict></w:r>" + run("lost")),
         "[]<p>inner</p>"},
        {"empty document", "", ""},
    };
    // In a table cell a heading is a plain paragraph, and an inner table gives up its paragraphs
    // to the outer cell. An empty paragraph is kept there, unlike in the body. A table also ends
    // the list before it, so items a and b land in two lists.
    for (const auto& c : cases) {
        std::vector<EpubImage> images;
        auto chapters = convert_body(dir.path(), c.body, c.styles, c.numbering, &images);
        EXPECT_EQ(joined(chapters), c.want) << c.what;
        if (std::string(c.what) == "pictures") {
            // Five references give two images: rId5 is used twice and shares its entry, while the
            // EMF picture and the unknown rId99 are dropped without taking a number, so the JPEG
            // is d0002.
            ASSERT_EQ(images.size(), 2u);
            EXPECT_EQ(images[0].name, "d0001.png");
            EXPECT_EQ(images[0].media_type, "image/png");
            EXPECT_EQ(images[0].data, k_png);
            EXPECT_EQ(images[1].name, "d0002.jpg");
        }
    }
}

TEST(DocxBook, TitleAndAuthor) {
    test::TempDir dir;
    // Spaces and tabs in the title and author are folded to single spaces. A title of blanks gives
    // way to the file name without its last extension, so my.book.docx yields my.book. The
    // unclosed core part of bad.docx still gives T.
    struct Case {
        const char* name;
        std::optional<std::string> core;
        std::optional<std::string> title, author;
    } cases[] = {
        {"a.docx", core_xml("<dc:title>  The   Long\tTitle </dc:title><dc:creator>Kim  Lee</dc:creator>"),
         "The Long Title", "Kim Lee"},
        {"my.book.docx", core_xml("<dc:title>   </dc:title><dc:subject>s</dc:subject>"), "my.book", std::nullopt},
        {"x.docx", std::nullopt, "x", std::nullopt},
        {"bad.docx", std::string("<cp:coreProperties><dc:title>T"), "T", std::nullopt},
    };
    for (const auto& c : cases) {
        auto entries = package(para("", run("x")));
        if (c.core) entries.push_back({"docProps/core.xml", *c.core});
        const fs::path p = dir / c.name;
        test::write_zip(p, entries);
        auto r = convert_docx(p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->title, c.title) << c.name;
        EXPECT_EQ(r->author, c.author) << c.name;
        EXPECT_FALSE(r->language);
        EXPECT_FALSE(r->cover);

        // The scanner takes the same values; a blank or missing title keeps the file name's.
        core::ScannedFile f{p, "docx", "text", fs::file_size(p), 0};
        auto meta = library::scan::read_book_metadata(f, std::nullopt);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->title, c.title.value_or(""));
        EXPECT_EQ(meta->author, c.author);
    }
}

TEST(DocxBook, BrokenPackagesFail) {
    test::TempDir dir;
    auto without_document = package("");
    std::erase_if(without_document, [](const ZipEntry& e) { return e.name == "word/document.xml"; });
    // Good properties do not save a package that has no document part.
    without_document.push_back({"docProps/core.xml", core_xml("<dc:title>T</dc:title>")});
    test::write_zip(dir / "nodoc.docx", without_document);

    auto latin1 = package("");
    // The part declares UTF-8, but a lone E9 byte is not valid UTF-8. Here that refuses the whole
    // book; no replacement character is put in.
    for (auto& e : latin1)
        if (e.name == "word/document.xml") e.data = document_xml(para("", run("caf\xe9")));
    test::write_zip(dir / "latin1.docx", latin1);

    // Bad XML is read leniently; what is a paragraph still shows.
    auto bad = package("");
    // The first paragraph is closed although its run is not, so it counts, and the bare less-than
    // sign is read as text. The second never ends, so "cut" is dropped.
    for (auto& e : bad)
        if (e.name == "word/document.xml") e.data = "<w:document><w:body><w:p><w:r><w:t>ok &amp; 1 < 2</w:t></w:p><w:p><w:t>cut";
    test::write_zip(dir / "badxml.docx", bad);

    test::write_file(dir / "notzip.docx", "PK\x03\x04 not really a zip");

    EXPECT_EQ(convert_docx(dir / "nodoc.docx").error(), "unsupported file");
    EXPECT_EQ(convert_docx(dir / "latin1.docx").error(), "unsupported file");
    EXPECT_FALSE(convert_docx(dir / "notzip.docx"));
    EXPECT_FALSE(convert_docx(dir / "missing.docx"));
    auto lenient = convert_docx(dir / "badxml.docx");
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(joined(lenient->chapters), "[]<p>ok &amp; 1 &lt; 2</p>");

    // Through the dispatcher the failure names the reason.
    auto r = convert_document(dir / "nodoc.docx", "docx");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("unsupported file"), std::string::npos) << r.error();
}

TEST(DocxBook, HugeDocumentEntryFails) {
    // A document part whose central directory declares more than the entry limit is refused
    // before anything is read.
    test::TempDir dir;
    const fs::path p = dir / "huge.docx";
    test::write_zip(p, package(para("", run("x"))));
    std::string bytes = test::read_file(p);
    const std::string name = "word/document.xml";
    // PK 01 02 starts a file header in the zip's central directory. In it the uncompressed size is
    // four bytes, low byte first, at offset 24, and the name begins at offset 46, after the fixed
    // part.
    const std::size_t at = bytes.find("PK\x01\x02");
    bool patched = false;
    for (std::size_t cd = at; cd != std::string::npos; cd = bytes.find("PK\x01\x02", cd + 4)) {
        if (bytes.compare(cd + 46, name.size(), name) != 0) continue;
        // The stored data stays tiny; only the declared size grows, written as the bytes 00 00 00
        // 20.
        const std::uint32_t size = 0x20000000u;  // 512 MiB
        for (int k = 0; k < 4; ++k) bytes[cd + 24 + k] = static_cast<char>((size >> (8 * k)) & 0xff);
        patched = true;
    }
    ASSERT_TRUE(patched);
    test::write_file(p, bytes);
    auto r = convert_docx(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "entry too large: word/document.xml");
}

TEST(DocxBook, DeepListsAreBounded) {
    // Every item at level 255 after one at level 0 writes 255 list openings: the body is capped.
    std::vector<DocxBlock> blocks;
    // Each level costs 8 bytes to open a bullet list with its item and 10 to close them, so a pair
    // takes about 255 * 18 = 4,590 bytes and 200 pairs about 918,000, far past the cap of 100,000
    // used first.
    for (int k = 0; k < 200; ++k) {
        blocks.push_back(DocxParagraph{"x", std::make_pair(std::string("1"), std::uint8_t(0)), 0});
        blocks.push_back(DocxParagraph{"y", std::make_pair(std::string("1"), std::uint8_t(255)), 0});
    }
    EXPECT_FALSE(assemble_docx_chapters(blocks, {}, 100'000));
    EXPECT_TRUE(assemble_docx_chapters(blocks, {}));
}

TEST(DocxBook, EmptyParagraphsCostNothingAndTheCapTripsWhileWalking) {
    test::TempDir dir;
    const fs::path p = dir / "walk.docx";
    test::write_zip(p, package(para("", run("x"))));
    auto zip = util::ZipArchive::open(p);
    ASSERT_TRUE(zip) << zip.error();
    // With empty maps lists get bullets and headings go by style id. The maps are declared before
    // the assemblers and walkers that take them, so they outlive them.
    const ListKindMap kinds;
    const HeadingStyleMap styles;
    const RelationshipMap rels;
    auto repeated = [](const std::string& unit, int n) {
        std::string xml;
        for (int k = 0; k < n; ++k) xml += unit;
        return xml;
    };

    // Empty paragraphs hold nothing, yet one still ends the list before it.
    DocxAssembler empty(kinds);
    DocxWalker walker(*zip, styles, rels, empty);
    walker.feed(util::next_markup_token(repeated("<w:p></w:p>", 20'000)));
    EXPECT_EQ(empty.held_bytes(), 0u);
    // A second feed goes on with the same walker. The two empty paragraphs, one of them
    // self-closed, add no output but split a and b into two lists.
    walker.feed(util::next_markup_token(item("1", 0, "a") + "<w:p/><w:p></w:p>" + item("1", 0, "b")));
    auto chapters = empty.finish();
    ASSERT_TRUE(chapters);
    EXPECT_EQ(joined(*chapters), "[]<ul><li>a</li></ul><ul><li>b</li></ul>");

    // Past the cap the walk stops taking blocks: what it holds stays near the cap, whatever
    // follows, and the book is refused.
    struct Case {
        const char* what;
        std::string unit;
    } cases[] = {
        {"paragraphs", para("", run("some text"))},
        {"level-255 list items", item("1", 0, "x") + item("1", 255, "y")},
        {"empty chapters", styled("Title", "")},
        {"one endless paragraph", run("words")},
    };
    for (const auto& c : cases) {
        // A paragraph that starts inside another replaces it, so the outer one matters just for
        // the bare runs, which it joins into one long paragraph. Text alone passes the cap of
        // 50,000 for the paragraphs (9 * 20,000 = 180,000) and the runs (5 * 20,000 = 100,000).
        // The list items have 2 * 20,000 = 40,000 and the headings none, so more than the text
        // must count.
        const std::string body = "<w:p>" + repeated(c.unit, 20'000) + "</w:p>";
        DocxAssembler out(kinds, 50'000);
        DocxWalker w(*zip, styles, rels, out);
        w.feed(util::next_markup_token(body));
        EXPECT_TRUE(w.over_budget()) << c.what;
        // The 10,000 above the cap leave room for the block that crosses it.
        EXPECT_LT(out.held_bytes(), 60'000u) << c.what;
        EXPECT_FALSE(out.finish()) << c.what;

        // walk.docx is still open through zip, so the second package gets a name of its own.
        const fs::path capped = dir / "capped.docx";
        test::write_zip(capped, package(body));
        auto pkg = util::ZipArchive::open(capped);
        ASSERT_TRUE(pkg);
        auto r = convert_docx_package(*pkg, capped, 50'000);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with("document too complex: ")) << r.error();
    }
}

TEST(DocxBook, ConvertedBookPassesEpubcheck) {
    test::TempDir dir;
    auto entries = package(styled("Title", "Handbook") + para("", run("Intro ") + run("bold", "<w:b/>")) +
                           item("1", 0, "a") + item("1", 1, "b") + item("2", 0, "c") +
                           "<w:tbl><w:tr><w:tc>" + para("", run("cell")) + "</w:tc></w:tr></w:tbl>" +
                           styled("berschrift1", "Second") + para("", picture("rId5") + picture("rId6")));
    entries.push_back({"docProps/core.xml", core_xml("<dc:title>Handbook</dc:title><dc:creator>Kim</dc:creator>")});
    for (auto& e : entries) {  // real pictures: epubcheck decodes them
        if (e.name == "word/media/image1.png") e.data = test::make_picture(4, 4);
        if (e.name == "word/media/image2.jpeg") e.data = test::make_picture(4, 4, 3, ".jpg");
    }
    test::write_zip(dir / "h.docx", entries);
    auto content = convert_document(dir / "h.docx", "docx");
    ASSERT_TRUE(content) << content.error();
    // The Title style and the heading 1 style each open a chapter; the lists and the table stay in
    // the first.
    ASSERT_EQ(content->chapters.size(), 2u);
    ASSERT_TRUE(write_epub(*content, "docx-check", dir / "h.epub"));
    test::expect_epubcheck(dir / "h.epub");
}

}  // namespace
}  // namespace orvel::formats
