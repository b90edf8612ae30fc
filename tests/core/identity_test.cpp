/*
 * Pins how a path becomes a book of the library: which id it gets, what happens when that id is
 * taken, and which files and folders count as books. The id is a hash of the normalised path;
 * resolve_book_id then looks at the books table and the disk to decide whether to take over an
 * existing row or to derive another id. The classifiers work from names, sizes and times and yield
 * a format and a kind, with the extension table tested by itself at the end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/book_kind.h"
#include "core/core.h"
#include "core/identity.h"
#include "support/catalogue.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

// The time has a millisecond part of 123, so a conversion that rounds to whole seconds would be
// noticed. It starts from the system clock because the epoch of file_time_type differs between
// standard libraries.
const fs::file_time_type k_time = fs::file_time_type::clock::from_sys(
    std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1700000000123)));

}  // namespace

TEST(BookId, SameFileWithOtherSeparatorsOrCaseKeepsItsId) {
    EXPECT_EQ(core::book_id_for_path("C:\\Books\\A.epub"), core::book_id_for_path("c:/books/a.epub"));
    // Only separators and letter case are evened out. A trailing space stays part of the path and
    // gives another id.
    EXPECT_NE(core::book_id_for_path("C:\\Books\\A.epub"), core::book_id_for_path("C:\\Books\\A.epub "));
    // Full lower-casing: capital sigma at a word's end becomes the final form.
    EXPECT_EQ(core::book_id_for_path("/Βιβλία/ΟΔΟΣ 1.txt"), core::book_id_for_path("/βιβλία/οδος 1.txt"));
    // The lower-case path ends its word in the ordinary sigma, while lower-casing the capitals
    // yields the final form, so the two hash differently.
    EXPECT_NE(core::book_id_for_path("/Βιβλία/ΟΔΟΣ 1.txt"), core::book_id_for_path("/βιβλία/οδοσ 1.txt"));
    // The first 8 bytes of BLAKE3 of the empty input.
    EXPECT_EQ(core::book_id_for_path(""), "af1349b9f5f9a1a6");
    for (const char* p : {"", "/a", "C:\\x\\y.pdf"}) {
        std::string id = core::book_id_for_path(p);
        // Eight bytes of the hash written in hexadecimal give 16 digits, whatever the length of
        // the path, including none.
        ASSERT_EQ(id.size(), 16u) << p;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
    }
    // Bytes that are not UTF-8 are read as U+FFFD.
    EXPECT_EQ(core::book_id_for_path(fs::path("/b/\xff.txt")), core::book_id_for_path("/b/\xEF\xBF\xBD.txt"));
    EXPECT_EQ(core::book_id_for_path(fs::path("/b/x.txt")), core::book_id_for_path("/b/x.txt"));
}

// The result's added flag tells a new book (true) from the takeover of an existing row (false).
// The steps build on each other: the row with the id "own" is pointed at one file after another,
// so moving a step changes what the later ones test.
TEST(BookId, CollisionRule) {
    test::TestCore tc;
    test::TempDir dir;
    const std::string mine = (dir / "Mine.epub").string();
    const std::string other = (dir / "other.epub").string();
    const std::string third = (dir / "third.epub").string();
    test::write_file(other, "x");
    test::write_file(third, "x");
    const std::string own = core::book_id_for_path(mine);
    tc.core->with_db([&](core::Database& db) {
        // Free id: the book is new.
        auto c = core::resolve_book_id(db, mine);
        EXPECT_EQ(c.id, own);
        EXPECT_TRUE(c.added);

        // Held by another existing file whose name differs only in letter case: a book of its
        // own, so the path gets the next id.
        const std::string upper = (dir / "MINE.EPUB").string();
        // This step needs a file system that tells letter case apart; otherwise both names would
        // be one file. The two paths share an id, since case is dropped before hashing, yet they
        // must remain two books.
        test::write_file(upper, "u");
        test::insert_book(db, {.id = own, .path = upper});
        c = core::resolve_book_id(db, mine);
        // The suffix goes onto the path before hashing, so the new id is a full hash again and not
        // the old id with something appended.
        EXPECT_EQ(c.id, core::book_id_for_path(mine + "#1"));
        EXPECT_TRUE(c.added);

        // Held by another name of the same file (same device and inode): taken over.
        std::filesystem::create_hard_link(upper, mine);
        c = core::resolve_book_id(db, mine);
        EXPECT_EQ(c.id, own);
        EXPECT_FALSE(c.added);
        std::filesystem::remove(mine);
        std::filesystem::remove(upper);

        // Held by a row whose file is gone: taken over.
        db.prepare("UPDATE books SET path = ?1 WHERE id = ?2").bind_all((dir / "gone.epub").string(), own).run();
        c = core::resolve_book_id(db, mine);
        EXPECT_EQ(c.id, own);
        EXPECT_FALSE(c.added);

        // Held by another existing file: the path with "#1", then "#2".
        db.prepare("UPDATE books SET path = ?1 WHERE id = ?2").bind_all(other, own).run();
        c = core::resolve_book_id(db, mine);
        EXPECT_EQ(c.id, core::book_id_for_path(mine + "#1"));
        EXPECT_TRUE(c.added);
        // Now "own" is held by other.epub and the "#1" id by third.epub, both existing files, so
        // the search has to go on to "#2".
        test::insert_book(db, {.id = core::book_id_for_path(mine + "#1"), .path = third});
        c = core::resolve_book_id(db, mine);
        EXPECT_EQ(c.id, core::book_id_for_path(mine + "#2"));
        EXPECT_TRUE(c.added);

        EXPECT_EQ(core::book_id_by_path(db, other), own);
        // Lookup by path is exact, unlike the id: "OTHER.epub" would hash to the same id as
        // "other.epub" but has no row of its own.
        EXPECT_EQ(core::book_id_by_path(db, (dir / "OTHER.epub").string()), std::nullopt);
    });
}

TEST(FileKinds, ClassifyBookFile) {
    struct Case {
        const char* path;
        const char* format;  // nullptr: not a book
        const char* kind;
        // Expected for .zip, .rar and .7z, which are taken for comics by extension alone, and not
        // for .cbz or .cb7, whose extension already names a comic.
        bool archive_check;
    };
    // Extensions match in any letter case, and ".fb2.zip" is recognised as a pair before ".zip"
    // is. A leading dot or "~$" rules a file out, while "~$" inside a name does not. HTML is
    // refused in folders named like "_files", ".files" or node_modules, but Markdown and plain
    // text there are accepted. Project documents such as README are refused only as Markdown:
    // "readme.en.md" still counts as one, "readme-old.md" and "readme.txt" do not.
    const Case cases[] = {
        {"/l/Book.FB2.ZIP", "fb2", "text", false},
        {"/l/Book.zip", "cbz", "comic", true},
        {"/l/Book.RAR", "cbr", "comic", true},
        {"/l/Book.7z", "cb7", "comic", true},
        {"/l/Book.cbz", "cbz", "comic", false},
        {"/l/Book.cb7", "cb7", "comic", false},
        {"/l/Novel.EPUB", "epub", "text", false},
        {"/l/a.markdown", "md", "text", false},
        {"/l/a.azw3", "mobi", "text", false},
        {"/l/a.Pdf", "pdf", "pdf", false},
        {"/l/page.xhtml", "html", "text", false},
        {"/l/.hidden.epub", nullptr},
        {"/l/~$report.docx", nullptr},
        {"/l/a~$b.docx", "docx", "text", false},
        {"/l/Site_files/index.html", nullptr},
        {"/l/Docs.FILES/index.htm", nullptr},
        {"/l/node_modules/x.html", nullptr},
        {"/l/Site_files/notes.md", "md", "text", false},
        {"/l/node_modules/notes.txt", "txt", "text", false},
        {"/l/README.md", nullptr},
        {"/l/readme.en.md", nullptr},
        {"/l/CHANGELOG.markdown", nullptr},
        {"/l/Security.md", nullptr},
        {"/l/code_of_conduct.md", nullptr},
        {"/l/readme.txt", "txt", "text", false},
        {"/l/readme-old.md", "md", "text", false},
        {"/l/notice2.md", "md", "text", false},
        {"/l/a.tar", nullptr},
        {"/l/a.jpg", nullptr},
        {"/l/a.mp3", nullptr},
        {"/l/epub", nullptr},
        {"/l/book.", nullptr},
        {"/l/.epub", nullptr},
        {"/l/", nullptr},
    };
    for (const auto& c : cases) {
        auto f = core::classify_book_file(c.path, 42, k_time);
        // Refused paths list no further columns, so kind is null and must not be read for them.
        if (!c.format) {
            EXPECT_FALSE(f) << c.path;
            continue;
        }
        ASSERT_TRUE(f) << c.path;
        EXPECT_EQ(f->format, c.format) << c.path;
        EXPECT_EQ(f->kind, c.kind) << c.path;
        EXPECT_EQ(f->archive_check, c.archive_check) << c.path;
        EXPECT_EQ(f->path, fs::path(c.path));
        EXPECT_EQ(f->size, 42u);
        EXPECT_EQ(f->mtime, 1700000000123);
    }
    auto before_1970 = fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::sys_days(std::chrono::year(1960) / 1 / 1)));
    // A modification time before 1970 is reported as 0, not as a negative number.
    EXPECT_EQ(core::classify_book_file("/l/a.txt", 0, before_1970)->mtime, 0);
}

TEST(FileKinds, ImageFolders) {
    test::TempDir dir;
    // Every file gets the same four bytes, so the size reported for a folder tells how many files
    // were counted.
    auto make = [&](const std::string& name, std::initializer_list<const char*> files) {
        fs::path folder = dir / name;
        fs::create_directories(folder);
        for (const char* f : files) test::write_file(folder / f, "1234");
        return folder;
    };
    auto three = make("three", {"01.JPG", "02.png", "03.webp", "notes.nfo"});
    // One page has a known time and the others were written just now. The folder's time is
    // therefore only checked to be no earlier than the known one.
    fs::last_write_time(three / "02.png", k_time);
    auto f = core::classify_image_folder(three);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format, "folder");
    EXPECT_EQ(f->kind, "comic");
    // Three images of four bytes make 12, so notes.nfo neither adds to the size nor stops the
    // folder from being a comic.
    EXPECT_EQ(f->size, 12u);
    EXPECT_GE(f->mtime, 1700000000123);
    EXPECT_FALSE(f->archive_check);

    // Two images are too few, where three were enough above. In the next folders a text file, a
    // README.md or a "~$" document beside three images rules the folder out, even though the last
    // two would not be accepted as books themselves.
    EXPECT_FALSE(core::classify_image_folder(make("two", {"1.jpg", "2.jpg"})));
    EXPECT_FALSE(core::classify_image_folder(make("with_text", {"1.jpg", "2.jpg", "3.jpg", "notes.txt"})));
    EXPECT_FALSE(core::classify_image_folder(make("with_readme", {"1.jpg", "2.jpg", "3.jpg", "README.md"})));
    EXPECT_FALSE(core::classify_image_folder(make("with_lock", {"1.jpg", "2.jpg", "3.jpg", "~$a.docx"})));
    // Only images directly in the folder count: there are two here, although four lie in the tree.
    // The symbolic link added next would make three if links were counted, and the folder must
    // still be refused.
    auto nested = make("nested", {"1.jpg", "2.jpg", "sub/3.jpg", "sub/4.jpg"});
    EXPECT_FALSE(core::classify_image_folder(nested));
    fs::create_symlink(nested / "1.jpg", nested / "link.jpg");
    EXPECT_FALSE(core::classify_image_folder(nested));
    EXPECT_FALSE(core::classify_image_folder(dir / "missing"));
}

TEST(FileKinds, FormatTableAndKinds) {
    struct Case {
        const char* ext;
        const char* format;
        const char* kind;
    };
    const Case cases[] = {{"md", "md", "text"},     {"markdown", "md", "text"}, {"txt", "txt", "text"},
                          {"fb2", "fb2", "text"},   {"htm", "html", "text"},    {"xhtml", "html", "text"},
                          {"epub", "epub", "text"}, {"docx", "docx", "text"},   {"prc", "mobi", "text"},
                          {"azw", "mobi", "text"},  {"pdf", "pdf", "pdf"},      {"zip", "cbz", "comic"},
                          {"rar", "cbr", "comic"},  {"7z", "cb7", "comic"},     {"cb7", "cb7", "comic"}};
    for (const auto& c : cases) {
        auto fk = core::format_for_extension(c.ext);
        ASSERT_TRUE(fk) << c.ext;
        EXPECT_EQ(fk->format, c.format);
        EXPECT_EQ(fk->kind, c.kind);
        // The kind found through the extension and the kind found through the format name must
        // agree, since the two lookups are separate calls.
        EXPECT_EQ(core::kind_for_format(fk->format), c.kind);
    }
    // The lookup takes extensions in lower case, so a caller has to convert "EPUB" first. "folder"
    // is the name of a format but not an extension; the reverse holds for "zip" and "markdown",
    // which kind_for_format does not know.
    for (const char* ext : {"", "EPUB", "Pdf", "tar", "folder", "doc"}) EXPECT_FALSE(core::format_for_extension(ext)) << ext;
    EXPECT_EQ(core::kind_for_format("folder"), "comic");
    EXPECT_FALSE(core::kind_for_format("zip"));
    EXPECT_FALSE(core::kind_for_format("markdown"));
}
