/*
 * Checks write_epub by writing small EpubContent records into a temporary directory and reading
 * the archive back at three depths. local_headers() walks the raw bytes to see entry order,
 * compression and timestamps; entry() opens the archive and returns one entry's text for exact
 * comparison; the last test loads the book through load_epub_file and runs epubcheck. written()
 * does the writing for the cases that must succeed and hands back the file's bytes, so two runs
 * can be compared. A record is often changed and written again under another name within one test,
 * so fields set earlier still apply to later files.
 */
#include "formats/epub_writer/epub_writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formats/loader.h"
#include "support/epubcheck.h"
#include "support/test_support.h"
#include "util/zip.h"

namespace orvel::formats {
namespace {

// The local header fields the tests compare. Method 0 means stored and 8 means deflated; time and
// date stay in their packed DOS form.
struct RawEntry {
    std::string name;
    std::uint16_t method = 0, time = 0, date = 0;
};

// ZIP numbers are little-endian: bytes 50 4B read as 0x4B50. The casts to unsigned char stop bytes
// from 0x80 up being sign-extended and spoiling the high half. The caller must make sure that at +
// 1 is inside the string.
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// The upper half is widened before the shift, because a plain 16-bit value would be promoted to
// int and could be shifted into its sign bit.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t(u16(b, at + 2)) << 16); }

// The local headers in file order, walked from the start of the file.
std::vector<RawEntry> local_headers(const std::string& bytes) {
    std::vector<RawEntry> out;
    std::size_t at = 0;
    // A local header has 30 fixed bytes before its name. The walk ends at the first other
    // signature, normally the central directory, so a file that does not start with a local header
    // gives an empty list.
    while (at + 30 <= bytes.size() && u32(bytes, at) == 0x04034b50) {
        RawEntry e;
        e.method = u16(bytes, at + 8);
        e.time = u16(bytes, at + 10);
        e.date = u16(bytes, at + 12);
        // The walk relies on the compressed size being in the local header itself. With the size
        // stored after the data, the next step would land in the wrong place.
        std::uint32_t csize = u32(bytes, at + 18);
        std::uint16_t nlen = u16(bytes, at + 26), xlen = u16(bytes, at + 28);
        e.name = bytes.substr(at + 30, nlen);
        out.push_back(e);
        // For the mimetype entry this adds 30 + 8 + 0 + 20, so the second header is looked for at
        // offset 58.
        at += 30 + nlen + xlen + csize;
    }
    return out;
}

// Failures come back as text in angle brackets, so a failed comparison prints the reason in place
// of the expected content.
std::string entry(const std::filesystem::path& path, std::string_view name) {
    auto z = util::ZipArchive::open(path);
    if (!z) return "<" + z.error() + ">";
    auto idx = z->locate_exact(name);
    if (!idx) return "<missing>";
    auto data = util::read_zip_entry_at(*z, *idx);
    return data ? *data : "<" + data.error() + ">";
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed write it
// therefore still goes on to read the file.
std::string written(const EpubContent& c, const std::filesystem::path& p, std::string_view id = "abc") {
    auto r = write_epub(c, id, p);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return test::read_file(p);
}

const std::string k_ns = "xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\"";

TEST(EpubWriter, SmallRecordGivesTheExactEntries) {
    test::TempDir dir;
    EpubContent c;
    // The markup characters must be escaped in both places the title lands, the navigation page
    // and the package metadata.
    c.title = "A & B <1>";
    c.author = "Kim";
    c.language = "ko";
    c.chapters.push_back({"One", "<p>Hello</p>"});
    const auto path = dir / "a.epub";
    const std::string bytes = written(c, path);

    auto heads = local_headers(bytes);
    // Must be an ASSERT: the loop below indexes the five names by the number of headers found.
    ASSERT_EQ(heads.size(), 5u);
    const char* names[] = {"mimetype", "META-INF/container.xml", "OEBPS/c0001.xhtml", "OEBPS/nav.xhtml",
                           "OEBPS/content.opf"};
    for (std::size_t i = 0; i < heads.size(); ++i) {
        EXPECT_EQ(heads[i].name, names[i]);
        EXPECT_EQ(heads[i].method, i == 0 ? 0 : 8) << names[i];
        // The packed DOS date holds the years since 1980 above bit 8, the month in bits 5 to 8 and
        // the day in bits 0 to 4. 0x0021 is thus year 0, month 1, day 1, the same day as the
        // dcterms:modified value below.
        EXPECT_EQ(heads[i].date, 0x0021) << names[i];
        EXPECT_EQ(heads[i].time, 0) << names[i];
    }
    // The mimetype entry is stored, uncompressed, right at the start (readers sniff offset 30).
    EXPECT_EQ(bytes.substr(30, 28), "mimetypeapplication/epub+zip");

    EXPECT_EQ(entry(path, "META-INF/container.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container version=\"1.0\" "
              "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n<rootfiles><rootfile "
              "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n</container>");
    EXPECT_EQ(entry(path, "META-INF/container.xml").size(), 241u);
    EXPECT_EQ(entry(path, "OEBPS/c0001.xhtml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html " + k_ns +
                  " lang=\"ko\" xml:lang=\"ko\"><head><meta charset=\"UTF-8\"/><title>One</title></head><body>\n"
                  "<p>Hello</p>\n</body></html>");
    EXPECT_EQ(entry(path, "OEBPS/nav.xhtml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html " + k_ns +
                  "><head><title>A &amp; B &lt;1&gt;</title></head><body><nav epub:type=\"toc\"><ol>\n"
                  "<li><a href=\"c0001.xhtml\">One</a></li>\n</ol></nav></body></html>");
    // The navigation page is listed in the manifest after the chapters but has no itemref, so it
    // is not part of the reading order.
    EXPECT_EQ(entry(path, "OEBPS/content.opf"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
              "version=\"3.0\" unique-identifier=\"uid\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
              "<dc:identifier id=\"uid\">urn:orvel:abc</dc:identifier>\n<dc:title>A &amp; B &lt;1&gt;</dc:title>\n"
              "<dc:language>ko</dc:language>\n<meta property=\"dcterms:modified\">1980-01-01T00:00:00Z</meta>\n"
              "<dc:creator>Kim</dc:creator>\n</metadata>\n<manifest>\n"
              "<item id=\"c1\" href=\"c0001.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
              "</manifest>\n<spine>\n<itemref idref=\"c1\"/>\n</spine>\n</package>");

    // The same record gives the same bytes, whenever it is written.
    EXPECT_EQ(written(c, dir / "b.epub"), bytes);
}

TEST(EpubWriter, DefaultsTitlesSeriesAndImages) {
    test::TempDir dir;
    EpubContent c;
    c.series = "Saga";
    c.series_index = 2.0;
    // The cover is given by image name. Its manifest item takes the id cover-img in place of r2,
    // while the next image still counts as r3.
    c.cover = "b.jpg";
    // Empty and blank titles still give chapter files, but the table of contents leaves them out,
    // so its single link goes to c0003.xhtml.
    c.chapters = {{"", "<p>a</p>"}, {"  ", "<p>b</p>"}, {"Part 2", "<p>c</p>"}};
    // The first image has no media type, yet the manifest must say image/png for it.
    c.images = {{"a.png", "PNGDATA", ""}, {"b.jpg", "JPGDATA", "image/jpeg"}, {"c.gif", "GIFDATA", "image/gif"}};
    const auto path = dir / "d.epub";
    written(c, path);

    EXPECT_NE(entry(path, "OEBPS/c0001.xhtml").find("lang=\"und\" xml:lang=\"und\"><head><meta charset=\"UTF-8\"/><title></title>"),
              std::string::npos);
    EXPECT_NE(entry(path, "OEBPS/c0002.xhtml").find("<title>  </title>"), std::string::npos);
    const std::string nav = entry(path, "OEBPS/nav.xhtml");
    EXPECT_NE(nav.find("<title></title>"), std::string::npos);
    EXPECT_NE(nav.find("<ol>\n<li><a href=\"c0003.xhtml\">Part 2</a></li>\n</ol>"), std::string::npos) << nav;
    const std::string opf = entry(path, "OEBPS/content.opf");
    // Both strings span several lines, so finding them also proves the order of the elements and
    // that nothing stands between them.
    for (const char* line : {
             "<dc:title></dc:title>\n<dc:language>und</dc:language>\n"
             "<meta property=\"dcterms:modified\">1980-01-01T00:00:00Z</meta>\n<meta name=\"calibre:series\" content=\"Saga\"/>\n"
             "<meta name=\"calibre:series_index\" content=\"2\"/>\n<meta name=\"cover\" content=\"cover-img\"/>\n</metadata>",
             "<item id=\"r1\" href=\"img/a.png\" media-type=\"image/png\"/>\n"
             "<item id=\"cover-img\" href=\"img/b.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>\n"
             "<item id=\"r3\" href=\"img/c.gif\" media-type=\"image/gif\"/>\n<item id=\"nav\"",
         })
        EXPECT_NE(opf.find(line), std::string::npos) << line << "\n" << opf;
    EXPECT_EQ(opf.find("dc:creator"), std::string::npos);
    EXPECT_EQ(entry(path, "OEBPS/img/b.jpg"), "JPGDATA");
    auto heads = local_headers(test::read_file(path));
    // Two fixed entries, three chapters, three images, the navigation page and the package file
    // make ten. Index 5 is therefore the first image, which is stored without compression.
    ASSERT_EQ(heads.size(), 10u);
    EXPECT_EQ(heads[5].name, "OEBPS/img/a.png");
    EXPECT_EQ(heads[5].method, 0);

    // An index without a series writes neither element; fractions keep their shortest form.
    c.series.reset();
    written(c, dir / "e.epub");
    EXPECT_EQ(entry(dir / "e.epub", "OEBPS/content.opf").find("calibre:"), std::string::npos);
    c.series = "S";
    c.series_index = 2.5;
    written(c, dir / "f.epub");
    EXPECT_NE(entry(dir / "f.epub", "OEBPS/content.opf").find("content=\"2.5\""), std::string::npos);
}

TEST(EpubWriter, MarksChaptersWithInlineSvg) {
    test::TempDir dir;
    EpubContent c;
    // The three marked cases are a plain element, a name ended by a line break and a prefixed
    // name. The others hold escaped text, a longer element name and a tag cut off by the end of
    // the chapter.
    c.chapters = {
        {"", "<p>x</p><svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>"},
        {"", "<div>\n<svg\nviewBox=\"0 0 1 1\"/></div>"},
        {"", "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"/>"},
        {"", "<p>&lt;svg&gt; is text here</p>"},
        {"", "<p><svgfoo/>no</p>"},
        {"", "<p>ends in <svg"},
    };
    written(c, dir / "s.epub");
    const std::string opf = entry(dir / "s.epub", "OEBPS/content.opf");
    const bool marked[] = {true, true, true, false, false, false};
    for (std::size_t i = 0; i < std::size(marked); ++i) {
        // The closing of the item is left off, so an unmarked chapter has to end right after its
        // media type and a stray property would fail the search.
        const std::string item = fmt::format("<item id=\"c{}\" href=\"c{:04}.xhtml\" media-type=\"application/xhtml+xml\"", i + 1, i + 1);
        EXPECT_NE(opf.find(item + (marked[i] ? " properties=\"svg\"/>" : "/>")), std::string::npos) << i << "\n" << opf;
    }
}

TEST(EpubWriter, ManyChaptersAndFailures) {
    test::TempDir dir;
    EpubContent c;
    // Chapter 10000 is the first whose number outgrows the four-digit padding; its file name must
    // simply become one digit longer.
    for (int i = 0; i < 10000; ++i) c.chapters.push_back({"", "<p>x</p>"});
    written(c, dir / "big.epub");
    // Comparing with the XML declaration tells a real page from the "<missing>" text of entry().
    EXPECT_EQ(entry(dir / "big.epub", "OEBPS/c10000.xhtml").substr(0, 5), "<?xml");
    EXPECT_NE(entry(dir / "big.epub", "OEBPS/content.opf").find("<item id=\"c10000\" href=\"c10000.xhtml\""),
              std::string::npos);

    // Empty records still give a file; two images of one name do not.
    EXPECT_TRUE(write_epub(EpubContent{}, "x", dir / "empty.epub"));
    EpubContent dup;
    dup.images = {{"a.png", "1", ""}, {"a.png", "2", ""}};
    auto r = write_epub(dup, "x", dir / "dup.epub");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("a.png"), std::string::npos);
    // The parent directories do not exist. The write has to fail and pass on the system's error,
    // not create them.
    auto bad = write_epub(EpubContent{}, "x", dir / "no" / "such" / "dir.epub");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("(os error"), std::string::npos) << bad.error();
}

TEST(EpubWriter, ReadsBackAsAnEpub) {
    test::TempDir dir;
    EpubContent c;
    c.title = "Book";
    c.chapters = {{"First", "<p>1 <img src=\"img/i0001.png\" alt=\"\"/></p>"}, {"", "<p>2</p>"}, {"Third", "<p>3</p>"}};
    c.images = {{"i0001.png", test::make_picture(4, 4), "image/png"}};
    c.cover = "i0001.png";
    c.author = "A & B";
    c.series = "Saga";
    c.series_index = 3;
    c.language = "en";
    written(c, dir / "r.epub", "0123456789abcdef");
    auto book = load_epub_file(dir / "r.epub");
    ASSERT_TRUE(book) << book.error();
    // The untitled second chapter counts as a chapter but has no entry in the table of contents,
    // hence three here and two below.
    EXPECT_EQ(chapter_count(**book), 3u);
    auto toc = book_toc(**book);
    ASSERT_EQ(toc.size(), 2u);
    EXPECT_EQ(toc[0].title, "First");
    EXPECT_EQ(toc[1].title, "Third");
    auto ch = chapter_content(**book, 0);
    ASSERT_TRUE(ch) << ch.error();
    EXPECT_NE(ch->html.find("<img src=\"img/i0001.png\""), std::string::npos);

    test::expect_epubcheck(dir / "r.epub");
}

}  // namespace
}  // namespace orvel::formats
