/*
 * Checks how a book's title, series, volume and author are worked out, first from the name alone
 * and then from the file's contents. The name cases go through base_name and then name_metadata.
 * The later tests write small files into a temporary folder, describe each with scanned and pass
 * it to read_book_metadata, whose empty result means the file is not a book. What the name says is
 * the fallback wherever the contents give nothing better.
 */
#include "library/scan/metadata.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "support/epub_fixture.h"
#include "support/test_support.h"

namespace orvel::library::scan {
namespace {

namespace fs = std::filesystem;

TEST(NameMetadata, TitleSeriesAndVolumeFromNames) {
    struct Case {
        const char* file;
        const char* title;
        // Series and volume come as a pair in these rows: the series is what remains once a
        // leading bracket group and the number are cut off. "[Scan] One_Piece 03권" gives "One
        // Piece" and 3, while the title keeps the whole name with its underscores turned into
        // spaces.
        std::optional<std::string> series;
        std::optional<double> volume;
    } cases[] = {
        {"[Scan] One_Piece 03권.cbz", "[Scan] One Piece 03권", "One Piece", 3},
        {"Title - 05.cbz", "Title - 05", "Title", 5},
        {"Title Vol.2 (2019).cbr", "Title Vol.2 (2019)", "Title", 2},
        {"Report 2023.pdf", "Report 2023", "Report", 2023},
        {"Novel 2.txt", "Novel 2", std::nullopt, std::nullopt},
        {"Novel 2.cbz", "Novel 2", "Novel", 2},
        {"Novel v2.txt", "Novel v2", "Novel", 2},
        {"소설 제3권 완결.txt", "소설 제3권 완결", "소설", 3},
        {"Title 12345.cbz", "Title 12345", std::nullopt, std::nullopt},
        {"___.epub", "   ", std::nullopt, std::nullopt},
        {"[Group].cbz", "[Group]", std::nullopt, std::nullopt},
        {"Saga ch. 7.5.cbz", "Saga ch. 7.5", "Saga", 7.5},
        {"Saga EPISODE 4.cbz", "Saga EPISODE 4", "Saga", 4},
        {"Saga 회 12화.txt", "Saga 회 12화", "Saga 회", 12},
        {"Saga ٣.cbz", "Saga ٣", std::nullopt, std::nullopt},  // Arabic-Indic digit: no ASCII number
        {".hidden", ".hidden", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::path p = fs::path("/lib") / c.file;
        // The kind decides what a bare number at the end means. "Novel 2" has volume 2 as a comic
        // but none as a text, which needs a marker such as v2 or 권. Even for comics 2023 is
        // accepted and 12345 is not.
        auto kind = p.extension() == ".txt" || p.extension() == ".epub" ? "text" : "comic";
        // "x" stands for a format other than "folder", so the extension is dropped. ".hidden" has
        // no extension to drop and stays whole.
        NameMeta m = name_metadata(base_name(p, "x"), kind);
        EXPECT_EQ(m.title, c.title) << c.file;
        EXPECT_EQ(m.series, c.series) << c.file;
        EXPECT_EQ(m.volume, c.volume) << c.file;
    }
}

// A folder has no extension, so the ".01" in its name must survive; read as a file name, the same
// text shrinks to "Vol" and loses its number.
TEST(NameMetadata, FolderComicKeepsItsWholeName) {
    EXPECT_EQ(base_name("/lib/Vol.01", "folder"), "Vol.01");
    EXPECT_EQ(base_name("/lib/Vol.01", "cbz"), "Vol");
    EXPECT_EQ(name_metadata("Vol.01", "comic").title, "Vol.01");
}

// The ASSERT macros return from this helper only, so a calling test goes on after a failure here.
void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        // The last argument 0 leaves the bytes owned by the caller. libzip reads them in
        // zip_close, so entries must stay alive until then.
        auto* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// Stands in for what the folder walk hands over. Size and mtime are fixed numbers and not the
// file's own, so a test can see that they are carried through unchanged.
core::ScannedFile scanned(const fs::path& p, std::string format, std::string kind, bool archive_check) {
    core::ScannedFile f;
    f.path = p;
    f.format = std::move(format);
    f.kind = std::move(kind);
    f.size = 10;
    f.mtime = 1234;
    f.archive_check = archive_check;
    return f;
}

TEST(ReadBookMetadata, GeneralArchiveNeedsPagesButComicArchiveDoesNot) {
    test::TempDir dir;
    // The only page sits in a subfolder and has an upper-case extension, so the search for pages
    // must cope with both.
    write_zip(dir / "pages.zip", {{"notes.txt", "x"}, {"dir/01.JPG", "x"}});
    write_zip(dir / "docs.zip", {{"notes.txt", "x"}});
    write_zip(dir / "empty.cbz", {{"notes.txt", "x"}});
    test::write_file(dir / "broken.zip", "not a zip");

    auto pages = read_book_metadata(scanned(dir / "pages.zip", "cbz", "comic", true), std::string("/lib"));
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->title, "pages");
    EXPECT_EQ(pages->folder, "/lib");
    EXPECT_EQ(pages->path, (dir / "pages.zip").string());
    EXPECT_EQ(pages->id, core::book_id_for_path(pages->path));
    EXPECT_EQ(pages->size, 10);
    EXPECT_EQ(pages->mtime, 1234);
    EXPECT_FALSE(read_book_metadata(scanned(dir / "docs.zip", "cbz", "comic", true), std::nullopt));
    EXPECT_FALSE(read_book_metadata(scanned(dir / "broken.zip", "cbz", "comic", true), std::nullopt));
    // Same contents as docs.zip, but without archive_check the missing pages do not matter and the
    // book is kept.
    auto empty = read_book_metadata(scanned(dir / "empty.cbz", "cbz", "comic", false), std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->folder);
}

TEST(ReadBookMetadata, DamagedBookFallsBackToItsName) {
    test::TempDir dir;
    test::write_file(dir / "My_Book v3.mobi", "garbage");
    // The bytes are no MOBI database, so everything comes from the name: the underscore becomes a
    // space, v3 gives volume 3, and the author stays empty.
    auto m = read_book_metadata(scanned(dir / "My_Book v3.mobi", "mobi", "text", false), std::nullopt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "My Book v3");
    EXPECT_EQ(m->series, "My Book");
    EXPECT_EQ(m->volume, 3);
    EXPECT_FALSE(m->author);
}


TEST(ReadBookMetadata, EpubPackageOverridesTheName) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string metadata;  // empty: a damaged file
        std::string title;
        // Several creators are joined in file order, so Ann and Bo become "Ann, Bo".
        std::optional<std::string> author, series;
        // The first row's 4.5 comes from the package and replaces the 2 that "Saga v2" would give.
        std::optional<double> volume;
    } cases[] = {
        {"Saga v2.epub",
         "<dc:title>Real Title</dc:title><dc:creator>Ann</dc:creator><dc:creator>Bo</dc:creator>"
         "<meta name=\"calibre:series\" content=\"Cycle\"/><meta name=\"calibre:series_index\" content=\"4.5\"/>",
         "Real Title", "Ann, Bo", "Cycle", 4.5},
        // A series without an index takes away the name's volume too.
        {"Saga v3.epub", "<dc:title>T</dc:title><meta property=\"belongs-to-collection\">Cycle</meta>", "T", std::nullopt,
         "Cycle", std::nullopt},
        // A blank title and no series keep what the name says.
        {"Other v4.epub", "<dc:title>  </dc:title><dc:creator>Cy</dc:creator>", "Other v4", "Cy", "Other", 4},
        {"Broken v5.epub", "", "Broken v5", std::nullopt, "Broken", 5},
    };
    for (const auto& c : cases) {
        fs::path p = dir / c.name;
        if (c.metadata.empty()) {
            // Starts with the letters of a zip signature but is no archive, so only the name is
            // left to use.
            test::write_file(p, "PK not really");
        } else {
            test::EpubSpec spec;
            spec.metadata = c.metadata;
            test::write_epub(p, spec);
        }
        auto m = read_book_metadata(scanned(p, "epub", "text", false), std::nullopt);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->title, c.title) << c.name;
        EXPECT_EQ(m->author, c.author) << c.name;
        EXPECT_EQ(m->series, c.series) << c.name;
        EXPECT_EQ(m->volume, c.volume) << c.name;
    }
    // No package document at all: the name stays.
    test::write_zip(dir / "NoOpf v6.epub", {{"mimetype", "application/epub+zip"}, {"a.xhtml", "<p/>"}});
    auto none = read_book_metadata(scanned(dir / "NoOpf v6.epub", "epub", "text", false), std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->title, "NoOpf v6");
    EXPECT_EQ(none->volume, 6);
}

}  // namespace
}  // namespace orvel::library::scan
