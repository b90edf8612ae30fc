/*
 * Builds small MOBI, KF8 and PalmDOC books in memory, converts them and checks the chapters,
 * images, cover, title and error texts that come out. A MobiSpec usually becomes bytes through
 * test::mobi_book, convert_bytes writes them to a temporary directory, and convert_mobi returns an
 * EpubContent or an error string. Two spec builders supply whole sample books, which tests change
 * field by field before serializing. The MobiSource tests skip the conversion and call
 * decompression, trailing-entry, decoding and flow-table functions directly. Later tests carry
 * converted books on through epubcheck and the loader. Tests share no state: those that write
 * files make their own directory.
 */
#include "formats/mobi/mobi_book.h"

#include <gtest/gtest.h>
#include <mobi.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/errors.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "formats/loader.h"
#include "formats/mobi/mobi_container.h"
#include "formats/mobi/mobi_source.h"
#include "support/epubcheck.h"
#include "support/memory_limit.h"
#include "support/mobi_fixture.h"
#include "support/test_support.h"

namespace orvel::formats {
namespace {
namespace fs = std::filesystem;
using test::MobiSpec;

// An old-style book as Mobipocket creators wrote them: a guide in the head, page breaks,
// recindex pictures and filepos links; `presentational` adds an align attribute and a link.
std::string old_style_text(bool presentational = true) {
    // The three page breaks give the four chapters the tests count on. The first page has no
    // heading, so its title comes from its paragraph, while the other three take theirs from their
    // h2. The last page holds a two-byte and a three-byte UTF-8 character, which must come through
    // the record-wise compression unchanged.
    return std::string("<html><head><guide><reference title=\"Contents\" type=\"toc\" filepos=0000000300 /></guide>"
                       "</head><body>") +
           (presentational ? "<p align=\"center\">" : "<p>") +
           "<b>The Tale</b></p><img recindex=\"00001\"/><mbp:pagebreak/><h2>Contents</h2><p>" +
           (presentational ? "<a filepos=0000000400 >One</a>" : "One") + "</p><mbp:pagebreak/>"
           "<h2>One</h2><p>It was a bright cold day in April, and the clocks were striking thirteen.</p>"
           "<p>Again <img recindex=\"00002\" /> and again.</p><mbp:pagebreak/>"
           "<h2>Two</h2><p>Caf\xC3\xA9 \xE2\x80\x94 the end.</p></body></html>";
}

MobiSpec old_style_spec(bool presentational = true) {
    MobiSpec s;
    // The updated title in EXTH 503 wins over this one, so a test that expects "The Tale, Updated"
    // also proves which source was used.
    s.full_name = "The  Tale";
    s.text = old_style_text(presentational);
    s.record_size = 128;  // several records, each compressed on its own
    // Text refers to pictures by recindex counting from 1, while the cover offset counts from 0:
    // recindex 00002 and cover offset 1 both mean the 3 by 3 picture, which comes out as
    // m0002.png.
    s.images = {test::make_picture(4, 4, 3, ".jpg"), test::make_picture(3, 3), "not an image"};
    // Keep the cover offset (201) as the third entry, because several tests replace it through
    // exth[2]. Its value 2 points at the record that is not an image.
    s.exth = {{100, " Ann   Author "}, {503, "The Tale, Updated"}, {201, test::be32_bytes(2)}};
    return s;
}

// The aid attributes and the stylesheet link are there to be removed; a chapter made from this
// document keeps just what is passed as the body.
std::string xhtml_doc(std::string_view title, std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
           std::string(title) + "</title><link href=\"kindle:flow:0001?mime=text/css\" rel=\"stylesheet\" "
           "type=\"text/css\"/></head><body aid=\"0\">" + std::string(body) + "</body></html>";
}

// A KF8 book: the main markup (two documents), a style sheet flow and an SVG flow, cut by FDST.
// Without `svg_flow` the second document shows the picture by an img tag instead.
MobiSpec kf8_spec(bool svg_flow = true) {
    // The first document has a heading that differs from its head title and the second has no
    // heading, so the pair shows which of the two a chapter title comes from.
    std::string main = xhtml_doc("Part One", "<h1 aid=\"1\">Chapter One</h1><p>First <img src=\"kindle:embed:0001?mime=image/jpeg\" "
                                             "alt=\"pic\"/> text.</p>") +
                       xhtml_doc("Part Two", std::string("<div><img src=\"") +
                                                 (svg_flow ? "kindle:flow:0002?mime=image/svg+xml" : "kindle:embed:0002") +
                                                 "\" alt=\"\"/></div><p>Second part.</p>");
    const std::string css = "p { margin: 0 }";
    const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"4\" height=\"4\" viewBox=\"0 0 4 4\">"
                            "<image width=\"4\" height=\"4\" xlink:href=\"kindle:embed:0002?mime=image/png\"/></svg>";
    MobiSpec s;
    s.version = 8;
    s.full_name = "KF8 Book";
    s.text = main + css + svg;
    // Value 3 announces two kinds of data behind the text of a record: a multibyte tail (bit 0)
    // and one entry that carries its own size (bit 1). TrailingEntriesAndDecoding works through
    // the same value.
    s.extra_flags = 3;
    const auto m = static_cast<std::uint32_t>(main.size()), c = static_cast<std::uint32_t>(css.size());
    // Each pair is a start and an end, the end not included, counted in bytes of the joined text.
    // The style sheet has 15 bytes, so flow 1 runs from m to m + 15 and the SVG starts there. The
    // position in this list is the number that kindle:flow references use: 0 is the main markup, 1
    // the style sheet, 2 the SVG.
    s.fdst = {{0, m}, {m, m + c}, {m + c, m + c + static_cast<std::uint32_t>(svg.size())}};
    s.images = {test::make_picture(4, 4, 3, ".jpg"), test::make_picture(4, 4)};
    s.exth = {{100, "K. Author"}, {201, test::be32_bytes(0)}};
    return s;
}

// Loops call this again with the same name, so the write has to replace the file of the pass
// before; otherwise later cases would test old bytes.
std::expected<EpubContent, std::string> convert_bytes(const test::TempDir& dir, const std::string& name,
                                                      const std::string& bytes) {
    test::write_file(dir / name, bytes);
    return convert_mobi(dir / name);
}

// The ASSERT leaves just this helper when the EPUB cannot be written: epubcheck is then not run on
// a missing file, but the calling test goes on with its next statement.
void expect_epubcheck(const test::TempDir& dir, const EpubContent& content, const std::string& name) {
    ASSERT_TRUE(write_epub(content, "mobi-" + name, dir / (name + ".epub")));
    test::expect_epubcheck(dir / (name + ".epub"));
}

// Checks the fixture itself against libmobi, an independent reader. If the fixture and the
// converter misread the format in the same way, the other tests would still pass; here the text,
// the KF8 flag and the flow count must match what the spec asked for.
TEST(MobiFixture, TheContainerReaderParsesTheWrittenBooks) {
    struct Case {
        const char* name;
        MobiSpec spec;
        bool kf8;
    };
    MobiSpec prc;
    prc.type = "TEXt", prc.creator = "REAd", prc.mobi_header = false, prc.text = "plain text";
    MobiSpec plain = old_style_spec();
    plain.compression = 1;
    const Case cases[] = {{"old", old_style_spec(), false}, {"kf8", kf8_spec(), true}, {"prc", prc, false},
                          {"plain", plain, false}};
    for (const auto& c : cases) {
        const std::string bytes = test::mobi_book(c.spec);
        MOBIData* m = mobi_init();
        // The stream reads straight from the string, so bytes must outlive it. Opening it with
        // "rb" means nothing is written through the pointer whose const was cast away.
        FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
        ASSERT_EQ(mobi_load_file(m, f), MOBI_SUCCESS) << c.name;
        std::fclose(f);
        EXPECT_EQ(mobi_is_kf8(m), c.kf8) << c.name;
        // libmobi first gives an upper bound for the text size. mobi_get_rawml then sets len to
        // the real size, so the comparison cuts the buffer to len; without that, the unused zero
        // bytes at the end would make it fail.
        std::string text(mobi_get_text_maxsize(m), '\0');
        std::size_t len = text.size();
        ASSERT_EQ(mobi_get_rawml(m, text.data(), &len), MOBI_SUCCESS) << c.name;
        EXPECT_EQ(text.substr(0, len), c.spec.text) << c.name;  // its decompression agrees with ours
        if (c.kf8) {
            MOBIRawml* raw = mobi_init_rawml(m);
            // The three false arguments turn off the table of contents, dictionary parsing and
            // reconstruction of the parts, as the flow table is all that is examined here.
            ASSERT_EQ(mobi_parse_rawml_opt(raw, m, false, false, false), MOBI_SUCCESS);
            ASSERT_TRUE(raw->fdst);
            EXPECT_EQ(raw->fdst->fdst_section_count, 3u);
            mobi_free_rawml(raw);
        }
        mobi_free(m);
    }
}

TEST(MobiBook, OldStyleBookWithPagesPicturesAndCover) {
    test::TempDir dir;
    auto book = convert_bytes(dir, "tale.mobi", test::mobi_book(old_style_spec()));
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->title, "The Tale, Updated");
    // Runs of spaces inside and around the stored author " Ann   Author " shrink to single ones
    // and vanish at the ends.
    EXPECT_EQ(book->author, "Ann Author");
    EXPECT_FALSE(book->language);
    ASSERT_EQ(book->chapters.size(), 4u);
    EXPECT_EQ(book->chapters[0].title, "The Tale");
    EXPECT_EQ(book->chapters[1].title, "Contents");
    EXPECT_EQ(book->chapters[2].title, "One");
    EXPECT_EQ(book->chapters[3].title, "Two");
    // The old alignment attribute becomes its style.
    EXPECT_EQ(book->chapters[0].html,
              "<p style=\"text-align: center\"><b>The Tale</b></p><img src=\"img/m0001.jpg\" alt=\"\"/>");
    EXPECT_NE(book->chapters[2].html.find("Again <img src=\"img/m0002.png\" alt=\"\"/> and again."), std::string::npos);
    EXPECT_NE(book->chapters[3].html.find("Caf\xC3\xA9 \xE2\x80\x94 the end."), std::string::npos);
    // The guide in the head also carries a title and a filepos, so leaving it in would put stray
    // markup at the start of the first chapter.
    for (const auto& ch : book->chapters) EXPECT_EQ(ch.html.find("guide"), std::string::npos);
    // Images in the order of first reference; the cover (offset 2) is the third record, not an
    // image, so there is none.
    ASSERT_EQ(book->images.size(), 2u);
    EXPECT_EQ(book->images[0].name, "m0001.jpg");
    EXPECT_EQ(book->images[0].media_type, "image/jpeg");
    EXPECT_EQ(book->images[1].name, "m0002.png");
    // A cover offset that leads to an unusable record leaves the cover unset; the conversion does
    // not fail and no other picture takes its place.
    EXPECT_FALSE(book->cover);

    // Cover offset 1 names the picture a chapter already uses: listed once.
    MobiSpec s = old_style_spec();
    // Counting from 0, offset 1 is the picture that chapter "One" shows as recindex 00002. The
    // image count below must therefore stay at 2.
    s.exth[2].second = test::be32_bytes(1);
    auto covered = convert_bytes(dir, "covered.azw", test::mobi_book(s));
    ASSERT_TRUE(covered) << covered.error();
    EXPECT_EQ(covered->cover, "m0002.png");
    EXPECT_EQ(covered->images.size(), 2u);
}

TEST(MobiBook, Kf8BookWithFlowsDocumentsAndCover) {
    test::TempDir dir;
    auto book = convert_bytes(dir, "k.azw3", test::mobi_book(kf8_spec()));
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->title, "KF8 Book");
    EXPECT_EQ(book->author, "K. Author");
    ASSERT_EQ(book->chapters.size(), 2u);
    // The heading "Chapter One" wins over the document title "Part One". The second document has
    // no heading, so its head title "Part Two" is used.
    EXPECT_EQ(book->chapters[0].title, "Chapter One");
    EXPECT_EQ(book->chapters[1].title, "Part Two");
    // The style sheet flow is not part of the text.
    for (const auto& ch : book->chapters) EXPECT_EQ(ch.html.find("margin"), std::string::npos);
    EXPECT_EQ(book->chapters[0].html,
              "<h1>Chapter One</h1><p>First <img src=\"img/m0001.jpg\" alt=\"pic\"/> text.</p>");
    // The img tag that pointed at flow 2 is replaced by the SVG itself, without its XML
    // declaration. The picture reference inside the SVG is rewritten as well, or it would still
    // name a kindle:embed address.
    EXPECT_NE(book->chapters[1].html.find("<div><svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(book->chapters[1].html.find("xlink:href=\"img/m0002.png\""), std::string::npos);
    ASSERT_EQ(book->images.size(), 2u);
    EXPECT_EQ(book->cover, "m0001.jpg");  // cover offset 0: the first image record
}

TEST(MobiBook, CombinedBookIsReadByItsMobipocketPart) {
    test::TempDir dir;
    MobiSpec kf8 = kf8_spec();
    // The picture count at the end must be 2, from the Mobipocket part; the KF8 part is given none
    // of its own.
    kf8.images.clear();
    const std::string bytes = test::hybrid_book(old_style_spec(), kf8);
    MOBIData* m = mobi_init();
    FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    ASSERT_EQ(mobi_load_file(m, f), MOBI_SUCCESS);
    std::fclose(f);
    // Confirms first that libmobi sees two books in these bytes. Without this check, a fixture
    // holding just the old book would satisfy the rest of the test.
    EXPECT_TRUE(mobi_is_hybrid(m));
    mobi_free(m);

    auto book = convert_bytes(dir, "both.azw3", bytes);
    ASSERT_TRUE(book) << book.error();
    // The two parts differ in title and in chapter count, "KF8 Book" with two against this title
    // with four, so these checks tell which part was converted.
    EXPECT_EQ(book->title, "The Tale, Updated");
    ASSERT_EQ(book->chapters.size(), 4u);
    EXPECT_EQ(book->chapters[3].title, "Two");
    EXPECT_EQ(book->images.size(), 2u);
}

TEST(MobiBook, WithoutAnImageRecordEveryReferenceGoes) {
    test::TempDir dir;
    MobiSpec s = old_style_spec();
    // Offset 0 would name the first picture. Having no cover afterwards thus comes from the
    // missing image start and not from a bad offset.
    s.exth[2].second = test::be32_bytes(0);
    std::string bytes = test::mobi_book(s);
    const std::size_t r0 = test::record0_offset(bytes);
    // Offset 108 of record 0 holds the index of the first image record, and all bits set means
    // there is none. It is patched after serializing, so the picture records are still in the file
    // but can no longer be reached through the header.
    test::put32(bytes, r0 + 108, 0xFFFFFFFF);
    auto book = convert_bytes(dir, "noimg.mobi", bytes);
    ASSERT_TRUE(book) << book.error();
    EXPECT_TRUE(book->images.empty());
    EXPECT_FALSE(book->cover);
    for (const auto& ch : book->chapters) EXPECT_EQ(ch.html.find("<img"), std::string::npos) << ch.html;
}

TEST(MobiBook, PalmDocAndOtherDatabases) {
    test::TempDir dir;
    // A PalmDOC book: no MOBI header, Windows-1252 text, no title or images.
    MobiSpec prc;
    // Without a MOBI header nothing states an encoding, so the single byte E9 is read as
    // Windows-1252 and comes out as the two bytes C3 A9.
    prc.type = "TEXt", prc.creator = "REAd", prc.mobi_header = false;
    prc.text = "Plain caf\xE9 text\n<p>with markup</p>";
    auto doc = convert_bytes(dir, "plain.prc", test::mobi_book(prc));
    ASSERT_TRUE(doc) << doc.error();
    // The title is left unset here and no error is raised. Filling it from the file name happens
    // in convert_document, as ConvertedBooksPassEpubcheck shows.
    EXPECT_FALSE(doc->title);
    EXPECT_FALSE(doc->author);
    ASSERT_EQ(doc->chapters.size(), 1u);
    EXPECT_EQ(doc->chapters[0].html, "Plain caf\xC3\xA9 text\n<p>with markup</p>");
    EXPECT_TRUE(doc->images.empty());

    // A Mobipocket book named .prc; uncompressed records; compression 3 copies the bytes too.
    for (std::uint16_t compression : {1, 3}) {
        MobiSpec s = old_style_spec();
        s.compression = compression;
        auto book = convert_bytes(dir, "book.prc", test::mobi_book(s));
        ASSERT_TRUE(book) << compression << ": " << book.error();
        EXPECT_EQ(book->chapters.size(), 4u) << compression;
        EXPECT_EQ(book->images.size(), 2u) << compression;
    }
}

TEST(MobiBook, TitlesAndAuthors) {
    test::TempDir dir;
    struct Case {
        std::vector<std::pair<std::uint32_t, std::string>> exth;
        std::string full_name;
        std::optional<std::string> title, author;
    };
    // The first entry of a kind decides, even when it is blank: an empty first author is not
    // replaced by "Second", and a blank 503 does not fall back to the full name. A byte that is
    // not valid UTF-8 becomes U+FFFD, and the rest of the name is kept.
    const Case cases[] = {
        {{}, "  A \t  Name ", "A Name", std::nullopt},
        {{{503, "   "}}, "Full", std::nullopt, std::nullopt},  // a blank updated title wins
        {{{100, "   "}, {100, "Second"}}, "", std::nullopt, std::nullopt},
        {{{100, "Bad \xFF byte"}}, "x", "x", "Bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        MobiSpec s;
        s.text = "<p>t</p>";
        s.exth = c.exth;
        s.full_name = c.full_name;
        auto book = convert_bytes(dir, "t.mobi", test::mobi_book(s));
        ASSERT_TRUE(book) << book.error();
        EXPECT_EQ(book->title, c.title) << c.full_name;
        EXPECT_EQ(book->author, c.author) << c.full_name;
    }
}

TEST(MobiBook, ProtectedDamagedAndForeignFilesAreRefused) {
    test::TempDir dir;
    // Both types give exactly "drm protected", without the "convert: " prefix that the other
    // failures carry. The loader adds the prefix, and the message lookup depends on the ending.
    for (std::uint16_t type : {1, 2}) {
        MobiSpec s = old_style_spec();
        s.encryption = type;
        auto book = convert_bytes(dir, "drm.azw", test::mobi_book(s));
        ASSERT_FALSE(book);
        EXPECT_EQ(book.error(), "drm protected");
    }
    MobiSpec three = old_style_spec();
    three.encryption = 3;
    // Encryption values other than 1 and 2 do not count as protection, so the book converts
    // normally.
    EXPECT_TRUE(convert_bytes(dir, "three.mobi", test::mobi_book(three)));

    // The literal is split after EA because D is a hex digit and would be taken into the escape.
    // The length is 1 + 6 + 1 = 8 bytes.
    std::string kfx("\xEA" "DRMION\xEE", 8);
    kfx += std::string(200, 'k');
    EXPECT_EQ(convert_bytes(dir, "a.azw", kfx).error(),
              "convert: this book is an Amazon KFX book and it cannot be processed");
    EXPECT_EQ(convert_bytes(dir, "b.azw", "TPZ0" + std::string(200, 't')).error(),
              "convert: this book is an Amazon Topaz book and it cannot be processed");
    for (const std::string& junk : {std::string(), std::string("short"), std::string(4000, '\0'), std::string(500, 'x')}) {
        auto r = convert_bytes(dir, "junk.mobi", junk);
        // Junk may be refused or may open as some empty book; both are accepted. What is fixed is
        // the prefix of an error, and that the call returns at all.
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("convert: ")) << r.error();
        }
    }
    // HUFF/CDIC text goes to the container reader, which fails without its dictionaries.
    MobiSpec huff;
    huff.compression = 0x4448;
    huff.text = "<p>x</p>";
    auto no_dict = convert_bytes(dir, "huff.mobi", test::mobi_book(huff));
    ASSERT_FALSE(no_dict);
    EXPECT_TRUE(no_dict.error().starts_with("convert: ")) << no_dict.error();

    auto gone = convert_mobi(dir / "missing.mobi");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("convert: ")) << gone.error();

    // Cut anywhere, a book fails cleanly or gives what its complete records hold.
    const std::string whole = test::mobi_book(kf8_spec());
    // The step of 7 is odd, so cuts fall on odd and even offsets alike, in the middle of header
    // fields as well as records. Length 0 is the empty file, and the uncut book is not among the
    // cases.
    for (std::size_t len = 0; len < whole.size(); len += 7) {
        auto r = convert_bytes(dir, "cut.azw3", whole.substr(0, len));
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("convert: ")) << len << ": " << r.error();
        }
    }
}

TEST(MobiBook, RecordZeroInsideTheRecordTableIsRefusedBeforeTheReaderAllocates) {
    // Record 0 starts on the low half of record 1's offset: the unknown compression value the
    // converter rewrites there turns that offset into 1, and a reader that sized record 0 by it
    // would ask for four gigabytes.
    std::string bytes(32, '\0');
    // The header is 32 + 28 + 8 + 8 = 76 bytes, followed by a two-byte record count of 2. The
    // table entries of eight bytes then start at 78 and 86.
    bytes += std::string(28, '\0') + "BOOKMOBI" + std::string(8, '\0');
    bytes += std::string("\0\x02", 2);
    // Record 1's offset fills bytes 86 to 89, so record 0 at 88 begins on its last two bytes.
    // These hold 0x0200, which is thus read as the compression value too.
    bytes += test::be32_bytes(88) + std::string(4, '\0');
    bytes += test::be32_bytes(0x200) + std::string(4, '\0');
    bytes.resize(644, 'x');
    ASSERT_EQ(bytes.size(), 644u);
    test::TempDir dir;
    test::write_file(dir / "inside.mobi", bytes);
    // The limit of 1 GiB is far above what this 644-byte file needs and below a four-gigabyte
    // request. The child hands its answer back as a string, so the comparison runs in the test
    // process.
    const std::string answer = test::in_memory_limited_child(1ull << 30, [&] {
        auto r = convert_mobi(dir / "inside.mobi");
        return r ? std::string("opened") : r.error();
    });
    EXPECT_EQ(answer, "convert: the MOBI file is damaged or cut short");
}

TEST(MobiSource, PalmDocDecompression) {
    struct Case {
        std::string in, out;
    };
    // A pair starts with a byte from 80 to BF; its low 14 bits hold the distance above three bits
    // of length minus 3. For 80 12 that is 0x12 = 18: distance 18 / 8 = 2, length 2 + 3 = 5. The
    // copy overlaps its own output, so "ab" grows to "abababa". For 80 40 the distance is 8, more
    // than the one byte written. Bytes from C0 up mean a space and the byte with its top bit
    // cleared: E8 gives " h".
    const Case cases[] = {
        {"abc", "abc"},
        {std::string("\x03\x80\xFF\x01x", 5), std::string("\x80\xFF\x01x", 4)},  // a literal run
        {std::string("\x05" "ab", 3), "ab"},                                      // cut short
        {std::string("ab\x80\x12", 4), "abababa"},                             // distance 2, length 5
        {std::string("a\x80\x02z", 4), "az"},                                  // distance 0: skipped
        {std::string("a\x80\x40z", 4), "az"},                                  // past the output: skipped
        {"\xE8\xF9", " h y"},                                                  // space pairs
        {std::string("ab\x80", 3), "ab"},                                      // pair without its second byte
    };
    for (const auto& c : cases) EXPECT_EQ(palmdoc_decompress(c.in), c.out) << c.in;
}

TEST(MobiSource, TrailingEntriesAndDecoding) {
    // Flags 3: one backward-number entry, then the multibyte tail.
    EXPECT_EQ(trailing_entries_size(std::string("text\x01\xAA\xBB\x83", 8), 3), 5u);
    EXPECT_EQ(trailing_entries_size(std::string("te\x02", 3), 1), 3u);
    EXPECT_EQ(trailing_entries_size(std::string("\x05\x01\x01\x01\x01", 5), 2), 1u + 128 + 16384 + 2097152);  // four bytes at most
    // The size is not limited to the record: 1 + 128 = 129 for a record of 2 bytes. A caller must
    // compare it with the record's length before subtracting.
    EXPECT_EQ(trailing_entries_size(std::string("\x01\x01", 2), 2), 129u);  // up to the record's start
    // Two entries are announced, but the first already claims more than the whole record, so
    // nothing is left to read the second from and it adds 0.
    EXPECT_EQ(trailing_entries_size(std::string("\x0F", 1), 2 | 4), 15u);
    EXPECT_EQ(trailing_entries_size("", 3), 0u);

    // A byte order mark for UTF-16 decides over the flag. In UTF-8 text the mark EF BB BF stays in
    // the output.
    EXPECT_EQ(decode_mobi_text(std::string("\xFF\xFEh\0i\0", 6), false), "hi");
    EXPECT_EQ(decode_mobi_text("\xEF\xBB\xBFx", true), "\xEF\xBB\xBFx");
    EXPECT_EQ(decode_mobi_text("caf\xE9 \x93q\x94", false), "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D");
}

TEST(MobiSource, FlowTables) {
    const std::string text = "0123456789";
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        std::vector<std::string> flows;
    };
    // Ends past the text are cut back to it, so 4 to 20 yields the six bytes from 4 on. An end
    // below its start discards the whole table, including the good first entry.
    const Case cases[] = {
        {{{0, 4}, {4, 20}}, {"0123", "456789"}},
        {{{0, 3}}, {"012"}},
        {{{0, 3}, {5, 4}}, {}},    // an end below its start drops the table
        {{{12, 15}}, {""}},        // past the text: empty
    };
    for (const auto& c : cases) {
        MobiSpec s;
        s.version = 8;
        s.text = text;
        s.fdst = c.entries;
        const std::string bytes = test::mobi_book(s);
        EXPECT_EQ(fdst_flows(MobiSource(bytes), text), c.flows);
    }
    // Counts 0 and past the limit, and a table that ends early, give no flows.
    for (std::uint32_t count : {0u, MAX_FDST_ENTRIES + 1, 3u}) {
        MobiSpec s;
        s.version = 8;
        s.text = text;
        s.fdst = {{0, 4}, {4, 10}};
        std::string bytes = test::mobi_book(s);
        const std::size_t at = bytes.find("FDST");
        // The count sits 8 bytes after the FDST mark. With 3 there and two pairs stored, reading
        // the third pair would run out of the record.
        test::put32(bytes, at + 8, count);
        EXPECT_TRUE(fdst_flows(MobiSource(bytes), text).empty()) << count;
    }
}

// Links by byte offset: the offsets count the undecoded bytes (a Windows-1252 book here).
TEST(MobiBook, FileposLinksPointAtTheirChapters) {
    test::TempDir dir;
    // The E9 on the first page is one byte here but two once decoded. Offsets counted after
    // decoding would be one too high for the targets behind it, so the links would miss. The last
    // link lies beyond the end of the text.
    std::string text = "<html><body><p align=\"center\">Caf\xE9 <b>Tale</b></p><mbp:pagebreak/><h2>Contents</h2><p>"
                       "<a filepos=@ONE@ >One</a>, <a filepos=\"@LATER@\">later</a>, <a filepos=0099999999>gone</a></p>"
                       "<mbp:pagebreak/><h2>One</h2><p>Text one.</p><p>Later \xE9 part.</p></body></html>";
    auto put = [&](const std::string& key, std::size_t offset) {
        text.replace(text.find(key), key.size(), fmt::format("{:010}", offset));
    };
    // Each replacement keeps the length (ten digits for six key characters would not), so the
    // offsets are found on a copy whose keys already have ten characters.
    std::string probe = text;
    for (const char* k : {"@ONE@", "@LATER@"}) probe.replace(probe.find(k), std::string_view(k).size(), "0000000000");
    // The last page break is the one before "One", which makes the first target a break and the
    // second a paragraph inside the same page.
    const std::size_t one = probe.rfind("<mbp:pagebreak/>"), later = probe.find("<p>Later");
    put("@ONE@", one);
    put("@LATER@", later);
    ASSERT_EQ(text.size(), probe.size());

    MobiSpec s;
    s.encoding = 1252;
    s.text = text;
    // Records this short put the links and their targets in different records, so offsets have to
    // count through the joined text.
    s.record_size = 64;
    auto book = convert_bytes(dir, "links.mobi", test::mobi_book(s));
    ASSERT_TRUE(book) << book.error();
    ASSERT_EQ(book->chapters.size(), 3u);
    const std::string& toc = book->chapters[1].html;
    // A target at a page break opens the page after it; one inside a page gets its anchor.
    EXPECT_NE(toc.find(fmt::format("<a href=\"c0003.xhtml#fp{}\">One</a>", one)), std::string::npos) << toc;
    EXPECT_NE(toc.find(fmt::format("<a href=\"c0003.xhtml#fp{}\">later</a>", later)), std::string::npos) << toc;
    // A target outside the text costs the link its href, but its words stay readable.
    EXPECT_NE(toc.find("<a>gone</a>"), std::string::npos) << toc;
    const std::string& ch = book->chapters[2].html;
    EXPECT_NE(ch.find(fmt::format("<a id=\"fp{}\"></a><h2>One</h2>", one)), std::string::npos) << ch;
    EXPECT_NE(ch.find(fmt::format("<a id=\"fp{}\"></a><p>Later \xC3\xA9 part.</p>", later)), std::string::npos) << ch;
    EXPECT_EQ(book->chapters[0].html, "<p style=\"text-align: center\">Caf\xC3\xA9 <b>Tale</b></p>");
    expect_epubcheck(dir, *book, "links");
}

TEST(MobiBook, ConvertedBooksPassEpubcheck) {
    test::TempDir dir;
    MobiSpec prc;
    prc.full_name = "Palm Book";
    prc.text = "<p>Plain text.</p>";
    // A PalmDOC text has no title of its own: the book takes its file name.
    MobiSpec palm;
    palm.type = "TEXt", palm.creator = "REAd", palm.mobi_header = false;
    // The bare ampersand and the text outside a paragraph would be errors in an EPUB chapter, so
    // they have to be repaired on the way to the check.
    palm.text = "Plain caf\xE9 text & more\n<p>with markup</p>";
    MobiSpec old = old_style_spec(false);
    // Gives this book a cover, while the presentational one keeps the offset that leads to no
    // image; both forms go through the check.
    old.exth[2].second = test::be32_bytes(1);
    struct Case {
        const char* file;
        MobiSpec spec;
        const char* title;
    };
    // The part before the extension also names the EPUB that is written, so it must differ from
    // case to case.
    const Case books[] = {{"old.mobi", old, "The Tale, Updated"},
                          {"presentational.mobi", old_style_spec(true), "The Tale, Updated"},
                          {"kf8.mobi", kf8_spec(false), "KF8 Book"},
                          {"prc.prc", prc, "Palm Book"},
                          {"palmdoc.prc", palm, "palmdoc"},
                          {"svg.azw3", kf8_spec(true), "KF8 Book"}};
    for (const auto& c : books) {
        const fs::path file = dir / c.file;
        test::write_file(file, test::mobi_book(c.spec));
        auto content = convert_document(file, "mobi");
        ASSERT_TRUE(content) << c.file << ": " << content.error();
        EXPECT_EQ(content->title, c.title) << c.file;
        expect_epubcheck(dir, *content, file.stem().string());
    }
}

TEST(MobiBook, OpensThroughTheLoader) {
    test::TestCore tc;
    test::write_file(tc.dir / "k.azw3", test::mobi_book(kf8_spec()));
    // The loader is given the format as "mobi" although the file ends in .azw3. The book it
    // returns must be an EPUB in memory with both KF8 documents as chapters.
    auto book = load_book(tc.core->folders(), {"k", tc.dir / "k.azw3", "mobi"});
    ASSERT_TRUE(book) << book.error();
    ASSERT_TRUE((*book)->epub());
    EXPECT_EQ(chapter_count(**book), 2u);

    MobiSpec s = old_style_spec();
    s.encryption = 2;
    test::write_file(tc.dir / "d.mobi", test::mobi_book(s));
    auto drm = load_book(tc.core->folders(), {"d", tc.dir / "d.mobi", "mobi"});
    ASSERT_FALSE(drm);
    EXPECT_TRUE(drm.error().starts_with("convert: ")) << drm.error();
    EXPECT_TRUE(drm.error().ends_with("drm protected")) << drm.error();
    // The user is told the book is protected, not that it is damaged.
    EXPECT_EQ(app::localize_error(drm.error()), app::localize_error("drm protected"));
    // Without this comparison the check above could pass because both errors map to one general
    // message.
    EXPECT_NE(app::localize_error(drm.error()), app::localize_error("convert: x"));
}

}  // namespace
}  // namespace orvel::formats
