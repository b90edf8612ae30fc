/*
 * Checks reading entries from zip archives: how a requested name is matched, how the size limit is
 * applied and what a bad archive reports. Each archive test writes its own file in a temporary
 * directory, opens it and reads through read_zip_entry. The last test covers the percent decoding
 * on its own.
 */
#include <gtest/gtest.h>

#include "support/epub_fixture.h"
#include "support/test_support.h"
#include "util/zip.h"

using namespace orvel;
using namespace orvel::util;

TEST(ReadZipEntry, LookupOrder) {
    test::TempDir dir;
    const auto path = dir / "t.zip";
    test::write_zip(path, {{"OEBPS/a.xhtml", "A"}, {"OEBPS/My Book.xhtml", "B"}, {"a%2", "C"},
                           {"OEBPS/Ünï.xhtml", "D"}, {"x%41", "raw"}, {"xA", "decoded"}});
    auto za = ZipArchive::open(path);
    ASSERT_TRUE(za) << za.error();
    struct Case { const char* name; const char* want; };
    // An exact name wins over a decoded one: x%41 finds the entry of that name, not xA. Decoding
    // happens once, so x%2541 becomes x%41 and stops there. Letter case is ignored too, beyond
    // ASCII as well.
    for (auto [name, want] : std::initializer_list<Case>{
             {"OEBPS/a.xhtml", "A"}, {"/OEBPS/a.xhtml", "A"}, {"//OEBPS/a.xhtml", "A"},
             {"OEBPS/My%20Book.xhtml", "B"}, {"oebps/A.XHTML", "A"}, {"a%2", "C"}, {"OEBPS/ÜNÏ.XHTML", "D"},
             {"x%41", "raw"}, {"x%2541", "raw"}, {"x%4", nullptr}}) {
        auto r = read_zip_entry(*za, name);
        if (want) {
            ASSERT_TRUE(r) << name << ": " << r.error();
            EXPECT_EQ(*r, want) << name;
        } else {
            EXPECT_FALSE(r) << name;
        }
    }
    auto missing = read_zip_entry(*za, "//nope/x.html");
    ASSERT_FALSE(missing);
    // The error gives the name without its leading slashes.
    EXPECT_EQ(missing.error(), "entry not found: nope/x.html");
}

TEST(ReadZipEntry, SizeLimitOnDeclaredAndActualSize) {
    test::TempDir dir;
    std::string big(1000, 'z');
    const auto path = dir / "t.zip";
    test::write_zip(path, {{"big.txt", big}});
    {
        auto za = ZipArchive::open(path);
        ASSERT_TRUE(za);
        auto r = read_zip_entry(*za, "big.txt", 999);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "entry too large: big.txt");
        // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail at 999.
        EXPECT_EQ(read_zip_entry(*za, "big.txt", 1000).value(), big);
    }
    // A header that understates the size does not get past the limit either.
    std::string bytes = test::read_file(path);
    // Writes 10 as a four-byte little-endian number.
    auto patch = [&](std::size_t at) { bytes[at] = 10; bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0; };
    patch(22);  // local header: uncompressed size
    std::size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    patch(central + 24);  // central directory: uncompressed size
    auto za = ZipArchive::open_bytes(bytes);
    ASSERT_TRUE(za) << za.error();
    // The declared size of 10 is under the limit of 100 used below, so the refusal has to come
    // from reading the 1000 real bytes.
    EXPECT_EQ(za->entry_size(0), 10u);
    auto r = read_zip_entry(*za, "big.txt", 100);
    EXPECT_FALSE(r);
}

TEST(ReadZipEntry, BadArchivesFailWithTheReadersText) {
    test::TempDir dir;
    test::write_file(dir / "x.zip", "not a zip at all");
    auto za = ZipArchive::open(dir / "x.zip");
    ASSERT_FALSE(za);
    EXPECT_FALSE(za.error().empty());
    EXPECT_FALSE(ZipArchive::open(dir / "missing.zip"));
}

TEST(PercentDecode, Lossy) {
    EXPECT_EQ(percent_decode_lossy("My%20Book%2f%E4%B8%80"), "My Book/一");
    EXPECT_EQ(percent_decode_lossy("a%2"), "a%2");
    // Escapes that are not two hex digits stay as they are.
    EXPECT_EQ(percent_decode_lossy("%zz%"), "%zz%");
    EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
}
