/*
 * Checks what the calibre reader returns for a library folder, from committed fixture libraries
 * and from databases built in temporary folders. A test writes metadata.db through CalibreDb, lets
 * that object go out of scope, then calls calibre_read_library and looks books up by title. The
 * failure cases go through read_error, which turns a thrown Failure into its message so that it
 * can be compared as text. The last test also pins that reading leaves the folder as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/calibre_db.h"
#include "exchange/calibre_reader.h"
#include "support/test_support.h"
#include "util/failure.h"

using namespace orvel;
using exchange::CalibreBook;

namespace {

// Returns a reference into the caller's vector, so the vector has to outlive it. A missing title
// throws with its name, which fails the test at once; with equal titles the first one is returned.
const CalibreBook& by_title(const std::vector<CalibreBook>& books, const std::string& title) {
    auto it = std::find_if(books.begin(), books.end(), [&](const CalibreBook& b) { return b.title == title; });
    if (it == books.end()) throw std::runtime_error("no book " + title);
    return *it;
}

// An empty result means the read succeeded, so a comparison with "" asks whether a Failure was
// thrown. Other exception types are not caught here and fail the calling test.
std::string read_error(const std::filesystem::path& root) {
    try {
        exchange::calibre_read_library(root);
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

// The committed libraries made with calibre itself (see tests/fixtures/README).
std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(ORVEL_SOURCE_DIR) / "tests" / "fixtures" / name;
}

}  // namespace

TEST(CalibreReader, LibrariesMadeByCalibre) {
    const auto root = fixture("calibre-lib");
    auto books = exchange::calibre_read_library(root);
    ASSERT_EQ(books.size(), 5u);

    const auto& moby = by_title(books, "Moby Dick");
    EXPECT_EQ(moby.authors, "Herman Melville");
    EXPECT_EQ(moby.series, "Sea Tales");
    EXPECT_EQ(moby.series_index, 2.0);
    EXPECT_EQ(moby.rating, 4);
    EXPECT_TRUE(moby.read);
    ASSERT_EQ(moby.files.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(moby.files[0])) << moby.files[0];
    EXPECT_TRUE(moby.files[0].ends_with(".epub"));
    // Sorted in a copy because the order in which the reader lists tags is not part of what is
    // checked.
    auto tags = moby.tags;
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"Classics", "Science Fiction", "Sea"}));

    const auto& pair = by_title(books, "Two Hands");
    EXPECT_EQ(pair.authors, "Ann Able & Ben Baker");
    EXPECT_FALSE(pair.series);
    EXPECT_FALSE(pair.series_index);  // calibre stores 1.0 without a series
    EXPECT_FALSE(pair.rating);
    EXPECT_FALSE(pair.read);

    // The format row stays while its file was deleted behind calibre's back.
    const auto& lost = by_title(books, "Lost Format");
    ASSERT_EQ(lost.files.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(lost.files[0]));
    EXPECT_TRUE(lost.tags.empty());

    const auto& empty = by_title(books, "No Files");
    EXPECT_TRUE(empty.files.empty());

    const auto& sorted = by_title(books, "Sorted Author");
    EXPECT_EQ(sorted.authors, "Ursula K. Le Guin");

    auto plain = exchange::calibre_read_library(fixture("calibre-noread"));
    ASSERT_EQ(plain.size(), 2u);
    for (const auto& b : plain) EXPECT_FALSE(b.read) << b.title;
}

TEST(CalibreReader, RatingsSeriesAndReadMarks) {
    test::TempDir dir;
    {
        // The inner block destroys the writer before the reader opens the same database.
        test::CalibreDb db(dir.path());
        const std::pair<int, std::optional<int>> ratings[] = {{0, {}}, {1, {}}, {2, 1}, {3, 1}, {9, 4}, {10, 5}};
        for (const auto& [r, stars] : ratings) db.rating(db.add_book("r" + std::to_string(r), "p"), r);
        auto s = db.add_book("in series", "p", 2);
        db.series(s, "Saga");
        // The value goes into the title as well as the column, so the quotes of 'yes' are part of
        // the title looked up below. Of the four values just 1 counts as read; 2 does not.
        for (const char* v : {"1", "0", "'yes'", "2"}) db.read(db.add_book(std::string("read ") + v, "p"), v);
        auto two = db.add_book("formats", "A/B (3)");
        db.format(two, "EPUB", "B - A");
        db.format(two, "PDF", "B - A");
    }
    auto books = exchange::calibre_read_library(dir.path());
    // Stored ratings are in half stars and are halved without the remainder: 9 gives 4 and 3 gives
    // 1. Both 0 and 1 come to zero stars, which is reported as no rating.
    EXPECT_FALSE(by_title(books, "r0").rating);
    EXPECT_FALSE(by_title(books, "r1").rating);
    EXPECT_EQ(by_title(books, "r2").rating, 1);
    EXPECT_EQ(by_title(books, "r3").rating, 1);
    EXPECT_EQ(by_title(books, "r9").rating, 4);
    EXPECT_EQ(by_title(books, "r10").rating, 5);
    EXPECT_EQ(by_title(books, "in series").series_index, 2.0);
    EXPECT_TRUE(by_title(books, "read 1").read);
    for (const char* v : {"read 0", "read 'yes'", "read 2"}) EXPECT_FALSE(by_title(books, v).read) << v;
    // Each path is the library root, the book's folder, the format's name and the format in lower
    // case as the extension, with EPUB listed before PDF.
    EXPECT_EQ(by_title(books, "formats").files,
              (std::vector<std::string>{(dir.path() / "A/B (3)/B - A.epub").string(), (dir.path() / "A/B (3)/B - A.pdf").string()}));
}

TEST(CalibreReader, PathsStayInsideTheLibrary) {
    test::TempDir dir;
    {
        test::CalibreDb db(dir.path());
        // Either half of a path can be at fault: the folder by "..", an absolute path or a drive
        // letter, the name by ".." or a separator. The name "a/b" would stay inside the library
        // but is refused too, as a file name has to be a single component.
        const std::pair<std::string, std::string> hostile[] = {
            {"../outside", "x"}, {"/etc", "passwd"}, {"A/../../up", "x"}, {"ok", "../x"}, {"ok", "a/b"}, {"C:\\x", "y"},
        };
        for (const auto& [folder, name] : hostile) db.format(db.add_book(folder + "|" + name, folder), "EPUB", name);
        db.format(db.add_book("fine", "Author/Fine (9)"), "EPUB", "Fine");
    }
    auto books = exchange::calibre_read_library(dir.path());
    for (const auto& b : books) {
        if (b.title == "fine") {
            ASSERT_EQ(b.files.size(), 1u);
            continue;
        }
        EXPECT_TRUE(b.files.empty()) << b.title;
    }
}

TEST(CalibreReader, MissingDamagedAndForeignDatabasesFailCleanly) {
    test::TempDir dir;
    EXPECT_EQ(read_error(dir.path()), "metadata.db not found");
    EXPECT_EQ(read_error(dir / "missing"), "metadata.db not found");

    // SQLite takes a file of zero bytes as a valid empty database, so the failure comes from the
    // first query and not from opening.
    test::write_file(dir / "metadata.db", "");
    EXPECT_NE(read_error(dir.path()).find("no such table"), std::string::npos) << read_error(dir.path());

    // These bytes have no SQLite header. Just the presence of an error is checked, not its
    // wording.
    test::write_file(dir / "metadata.db", std::string(4096, 'x'));
    EXPECT_NE(read_error(dir.path()), "");

    // Some other program's database.
    std::filesystem::remove(dir / "metadata.db");
    {
        test::CalibreDb db(dir.path(), false);
        db.exec("DROP TABLE data");
    }
    EXPECT_NE(read_error(dir.path()).find("no such table: data"), std::string::npos) << read_error(dir.path());

    // A NULL where calibre always keeps a text fails the read as a whole.
    test::TempDir other;
    {
        test::CalibreDb db(other.path(), false);
        // The table is rebuilt with untyped columns and no NOT NULL, so that a NULL title can be
        // stored at all.
        db.exec("CREATE TABLE t (x); DROP TABLE books; CREATE TABLE books (id INTEGER PRIMARY KEY, title, series_index, path);"
                "INSERT INTO books (id, title, path) VALUES (1, NULL, 'p')");
    }
    EXPECT_NE(read_error(other.path()), "");

    // An empty library reads as no books, and the reader leaves the folder as it was.
    test::TempDir empty;
    { test::CalibreDb db(empty.path()); }
    // Taken after the writer has closed, since its own writes would otherwise move the time.
    auto before = std::filesystem::last_write_time(empty / "metadata.db");
    EXPECT_TRUE(exchange::calibre_read_library(empty.path()).empty());
    EXPECT_EQ(std::filesystem::last_write_time(empty / "metadata.db"), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(empty.path())) ++entries;
    // The one entry is metadata.db; a journal or other side file left by the reader would make it
    // two.
    EXPECT_EQ(entries, 1u);
}
