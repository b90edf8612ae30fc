// Which entries of a comic are pages, what they are called, and their order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "formats/comic/page_list.h"
#include "support/comic_fixture.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::formats::comic;
namespace fs = std::filesystem;

namespace {

// Checks page listing at two levels: the name rules called directly on strings, then
// list_comic_pages run on real archives and folders. Most inputs are built in a temporary
// directory by each test; the RAR samples are read from the source tree through this path.
// Together the tests pin what happens to an entry name: its bytes are decoded, its slashes
// normalised, junk and non-pictures dropped, and the rest sorted with numbers compared as numbers.
// A listing yields either the names or an error text, so tests assert success before they read the
// names.
const fs::path k_rar_fixtures = fs::path(ORVEL_SOURCE_DIR) / "tests" / "fixtures" / "rar";

// Gives each entry its own non-empty content, "x" followed by the name, so "2.jpg" holds "x2.jpg".
// None of these are real pictures, which is enough because listing goes by name.
std::vector<test::ComicEntry> named(std::initializer_list<const char*> names) {
    std::vector<test::ComicEntry> out;
    for (const char* n : names) out.push_back({n, std::string("x") + n});
    return out;
}

}  // namespace

TEST(ComicPageNames, EntryRules) {
    struct Case {
        const char* name;
        bool page;
    };
    // Near misses matter most here: the last extension decides, so "001.jpg.txt" is out. A hidden
    // or "__MACOSX" part rejects the entry at any depth, as do ".." and a colon, while an empty
    // part as in "a//b.jpg" does not.
    const Case cases[] = {
        {"001.jpg", true},          {"Cover.Png", true},         {"001.JPG", true},
        {"a.jpeg", true},           {"b.webp", true},            {"c.gif", true},
        {"d.bmp", true},            {"e.avif", true},            {".jpg", false},
        {"notes.txt", false},       {"001.jpg.txt", false},      {"__MACOSX/._001.jpg", false},
        {".thumbs/001.jpg", false}, {"scans/.hidden.jpg", false}, {"../001.jpg", false},
        {"a/../001.jpg", false},    {"C:/001.jpg", false},       {"001.jpg:x.jpg", false},
        {"Thumbs.DB", false},       {"vol1/012.jpg", true},      {"a//b.jpg", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_page_entry(c.name), c.page) << c.name;
    // ".jpg" alone is a picture name; only the leading dot makes it junk.
    EXPECT_TRUE(is_image_name(".jpg"));
    // Asks the junk rule by itself: in the table "Thumbs.DB" would fail for its extension anyway.
    // This also shows that letter case and a parent folder make no difference.
    EXPECT_TRUE(is_junk_entry("x/thumbs.db"));
    EXPECT_FALSE(is_junk_entry("x//y.jpg"));
}

TEST(ComicPageNames, Normalising) {
    // Backslashes turn into slashes first or last with the same result: the leading separator
    // goes, whichever kind it was.
    EXPECT_EQ(normalize_entry_name("\\scans\\001.jpg"), "scans/001.jpg");
    EXPECT_EQ(normalize_entry_name("/001.jpg"), "001.jpg");
    EXPECT_EQ(normalize_entry_name("//a/b.jpg"), "a/b.jpg");
    // Only leading slashes are stripped. Doubled ones inside and a trailing one stay.
    EXPECT_EQ(normalize_entry_name("a//b/"), "a//b/");
}

TEST(ComicPageNames, LegacyEncodings) {
    const std::string euc_kr = "\xC7\xD1\xB1\xDB.jpg";  // 한글.jpg in EUC-KR / CP949
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The UTF-16 rows pass a length of 12, a 2-byte mark plus 5 characters of 2 bytes, because the
    // zero bytes would otherwise end the string early. The literal after FF FE is split since "a"
    // is a hex digit and would be taken into the escape. A UTF-8 mark survives only when the whole
    // name is valid; in the malformed row it is dropped from the result.
    const Case cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"\xED\x95\x9C.jpg", "\xED\x95\x9C.jpg"},                // valid UTF-8 stays
        {"\xEF\xBB\xBF\xED\x95\x9C.jpg", "\xEF\xBB\xBF\xED\x95\x9C.jpg"},  // a valid mark stays part of it
        {euc_kr, "\xED\x95\x9C\xEA\xB8\x80.jpg"},
        // The mark wins: read as UTF-8, where C7 D1 is malformed but D1 B1 happens to be "ѱ".
        {"\xEF\xBB\xBF" + euc_kr, "\xEF\xBF\xBD\xD1\xB1\xEF\xBF\xBD.jpg"},
        {std::string("\xFF\xFE" "a\0.\0j\0p\0g\0", 12), "a.jpg"},
        {std::string("\xFE\xFF\0a\0.\0j\0p\0g", 12), "a.jpg"},
        {"\x80.jpg", "\xEF\xBF\xBD.jpg"},  // not EUC-KR: replaced, never a failure
    };
    for (const auto& c : cases) EXPECT_EQ(decode_entry_name(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(ComicPageList, ShiftJisNamesAreDecodedAndOrdered) {
    // Japanese archivers write Shift_JIS: "表" ends in 5C, which read as EUC-KR would be a "\"
    // and cut the name into folders.
    const std::vector<std::string> sjis = {"\x95\x5C\x8E\x86.jpg", "\x91\xE6\x31\x30\x98\x62.jpg",
                                           "\x91\xE6\x32\x98\x62.jpg", "\x82\xA0\x82\xC6\x82\xAA\x82\xAB.jpg"};
    const std::vector<std::string> korean = {"\xC7\xD1\xB1\xDB.jpg", "\xB8\xB8\xC8\xAD 01.jpg"};
    // The views point into the vector passed in, so that vector must outlive them; sjis and korean
    // both last to the end of the test.
    auto views = [](const std::vector<std::string>& names) { return std::vector<std::string_view>(names.begin(), names.end()); };
    // The encoding is chosen from the whole list of names rather than name by name, as a single
    // short name can be valid in both encodings.
    EXPECT_EQ(legacy_name_encoding(views(sjis)), "Shift_JIS");
    EXPECT_EQ(legacy_name_encoding(views(korean)), "EUC-KR");
    // Plain ASCII gives no hint either way, and the answer is then EUC-KR.
    EXPECT_EQ(legacy_name_encoding({"plain.jpg"}), "EUC-KR");
    EXPECT_EQ(decode_entry_name(sjis[0], "Shift_JIS"), "\xE8\xA1\xA8\xE7\xB4\x99.jpg");

    test::TempDir dir;
    std::vector<test::ComicEntry> entries;
    for (const auto& n : sjis) entries.push_back({n, "x", true});
    entries.push_back({"cover.jpg", "x"});
    test::write_comic_zip(dir / "jp.cbz", entries);
    auto pages = list_comic_pages(dir / "jp.cbz", "cbz");
    ASSERT_TRUE(pages) << pages.error();
    // This is the exact reverse of the order written, so an unsorted listing cannot pass. The two
    // numbered names differ only in 2 and 10, and 2 comes first although "1" is the smaller byte.
    EXPECT_EQ(*pages, (std::vector<std::string>{"cover.jpg", "\xE3\x81\x82\xE3\x81\xA8\xE3\x81\x8C\xE3\x81\x8D.jpg",
                                                "\xE7\xAC\xAC" "2\xE8\xA9\xB1.jpg", "\xE7\xAC\xAC" "10\xE8\xA9\xB1.jpg",
                                                "\xE8\xA1\xA8\xE7\xB4\x99.jpg"}));
}

TEST(ComicPageList, OrderAndFilteringInEveryArchiveForm) {
    test::TempDir dir;
    const auto entries = named({"10.jpg", "2.jpg", "img1.jpg", "img001.jpg", "a.jpg", "A.jpg", "vol2/1.jpg",
                                "Vol1/3.PNG", "readme.txt", "__MACOSX/._2.jpg", ".hidden/1.jpg"});
    // Of the 11 entries 8 remain: the text file, the "__MACOSX" entry and the one in a hidden
    // folder are dropped.
    const std::vector<std::string> want = {"2.jpg", "10.jpg", "a.jpg", "A.jpg", "img001.jpg", "img1.jpg",
                                           "Vol1/3.PNG", "vol2/1.jpg"};
    // natural_cmp: A.jpg and a.jpg tie on letters, then plain bytes put "A" first.
    const std::vector<std::string> want_sorted = [&] {
        // The expectation is ordered by sort_pages itself, so a change there moves both sides of
        // the later comparison. What this test fixes independently is the filtering, the agreement
        // of the three formats, and the place of "A.jpg" asserted below.
        std::vector<std::string> w = want;
        sort_pages(w);
        return w;
    }();
    // "a.jpg" stands at index 2 in the list above, so finding "A.jpg" there proves that the sort
    // swapped them.
    ASSERT_EQ(want_sorted[2], "A.jpg");

    test::write_comic_zip(dir / "c.cbz", entries);
    test::write_comic_7z(dir / "c.cb7", entries);
    test::write_comic_rar(dir / "c.cbr", entries);
    for (const auto& [file, format] : std::vector<std::pair<std::string, std::string>>{
             {"c.cbz", "cbz"}, {"c.cb7", "cb7"}, {"c.cbr", "cbr"}}) {
        auto pages = list_comic_pages(dir / file, format);
        ASSERT_TRUE(pages) << format << ": " << pages.error();
        EXPECT_EQ(*pages, want_sorted) << format;
    }
}

TEST(ComicPageList, ZipNamesAsStored) {
    test::TempDir dir;
    test::write_comic_zip(dir / "c.cbz",
                          {{"\\scans\\002.jpg", "a", true},
                           {"/001.jpg", "b", true},
                           {"\xC7\xD1.jpg", "c", true},
                           {"dir/", "", false, true},
                           {"same.jpg", "1"},
                           {"notes.txt", "n"}});
    auto pages = list_comic_pages(dir / "c.cbz", "cbz");
    ASSERT_TRUE(pages) << pages.error();
    // Names come back decoded and normalised, not as stored: "\scans\002.jpg" is listed as
    // "scans/002.jpg", and the bytes C7 D1 as one Hangul syllable, which sorts after the ASCII
    // names.
    EXPECT_EQ(*pages, (std::vector<std::string>{"001.jpg", "same.jpg", "scans/002.jpg", "\xED\x95\x9C.jpg"}));
}

TEST(ComicPageList, EmptyAndFailures) {
    test::TempDir dir;
    test::write_comic_zip(dir / "text.cbz", named({"a.txt", "b.xml"}));
    test::write_file(dir / "junk.cbz", "not a zip at all");
    test::write_file(dir / "junk.cb7", "not a 7z at all");
    test::write_file(dir / "junk.cbr", "not a rar at all");

    // A readable archive without pictures is a success with no pages, distinct from the failures
    // below.
    auto empty = list_comic_pages(dir / "text.cbz", "cbz");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    struct Case {
        std::string file, format, prefix;
    };
    // The last two rows use an archive that has just listed well as "cbz", so their failure can
    // come only from the format argument.
    const Case cases[] = {
        {"missing.cbz", "cbz", ""},  // the system's text, checked below
        {"junk.cbz", "cbz", ""},
        {"junk.cb7", "cb7", "7z: "},
        {"junk.cbr", "cbr", "rar: Not a RAR archive"},
        {"text.cbz", "pdf", "not a comic format: pdf"},
        {"text.cbz", "tar", "not a comic format: tar"},
    };
    for (const auto& c : cases) {
        auto r = list_comic_pages(dir / c.file, c.format);
        ASSERT_FALSE(r) << c.file;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.file << ": " << r.error();
    }
    // Error 2 is ENOENT. The system's code has to reach the caller's text through both the zip and
    // the rar path.
    EXPECT_NE(list_comic_pages(dir / "missing.cbz", "cbz").error().find("(os error 2)"), std::string::npos);
    EXPECT_NE(list_comic_pages(dir / "missing.cbr", "cbr").error().find("(os error 2)"), std::string::npos);
}

TEST(ComicPageList, ImageFolders) {
    test::TempDir dir;
    const fs::path f = dir / "comic";
    fs::create_directories(f / "sub");
    // Each file holds just its own name as text, so a folder listing cannot depend on the contents
    // being pictures.
    for (const char* n : {"10.jpg", "2.png", "._01.jpg", ".x.jpg", "notes.txt", "1.JPEG"}) test::write_file(f / n, n);
    test::write_file(f / "sub" / "0.jpg", "nested");
    // A directory and a symbolic link, both with picture names: neither counts as a page, even
    // though the link leads to a picture that does.
    fs::create_directories(f / "dir.jpg");
    fs::create_symlink(f / "2.png", f / "link.jpg");

    auto pages = list_comic_pages(f, "folder");
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(*pages, (std::vector<std::string>{"1.JPEG", "2.png", "10.jpg"}));
    auto files = list_folder_images(f);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    // list_folder_images gives paths that include the folder, where list_comic_pages gives bare
    // names. The size is asserted first so that index 0 exists.
    EXPECT_EQ((*files)[0], f / "1.JPEG");

    // A folder that does not exist is an error, not an empty comic.
    auto missing = list_comic_pages(dir / "nope", "folder");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error"), std::string::npos);
}

// The public RAR archives: the archive layer lists them, reports encryption and damage.
TEST(ComicPageList, PublicRarArchives) {
    struct Case {
        const char* file;
        const char* error_prefix;  // nullptr: lists (no pictures inside, so no pages)
    };
    const Case cases[] = {
        {"rar.rar", nullptr},
        {"rar5_stored.rar", nullptr},
        {"rar5_compressed.rar", nullptr},
        {"rar5_solid.rar", nullptr},
        {"rar5_multiple_files_solid.rar", nullptr},
        {"rar5_stored_manyfiles.rar", nullptr},
        {"rar5_symlink.rar", nullptr},
        {"rar5_hardlink.rar", nullptr},
        {"rar4_encrypted.rar", "rar: "},
        {"rar5_encrypted.rar", nullptr},  // only its data is encrypted: the names list
        {"rar5_encrypted_filenames.rar", "rar: "},
    };
    for (const auto& c : cases) {
        const fs::path path = k_rar_fixtures / c.file;
        // Stops with the path when a fixture is absent, so that it is not mistaken for a listing
        // error.
        ASSERT_TRUE(fs::exists(path)) << "missing fixture " << path;
        // The files end in ".rar" but are listed as "cbr": the format argument selects the reader,
        // not the file's extension.
        auto r = list_comic_pages(path, "cbr");
        if (!c.error_prefix) {
            ASSERT_TRUE(r) << c.file << ": " << r.error();
            EXPECT_TRUE(r->empty()) << c.file;
        } else {
            ASSERT_FALSE(r) << c.file;
            EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.file << ": " << r.error();
        }
    }
    auto enc = list_comic_pages(k_rar_fixtures / "rar4_encrypted.rar", "cbr");
    ASSERT_FALSE(enc);
    EXPECT_TRUE(enc.error().starts_with("rar: ")) << enc.error();
}
