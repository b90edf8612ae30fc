// Keeping a converted comic beside its source, or putting it in the source's place with the
// source's reading state and rows.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "library/covers.h"
#include "library/import_book.h"
#include "core/core.h"
#include "core/txt_cleanup.h"
#include "comic/keep_replace.h"
#include "support/catalogue.h"
#include "support/comic_fixture.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every test starts with an imported RAR comic and a CBZ holding the same two pages beside it, not
// yet in the catalogue. Removal goes through an injected mover, so tests can see exactly which
// files the commands gave up, or make that step fail.
struct ComicReplace : ::testing::Test {
    test::TestCore tc;
    fs::path shelf = tc.dir / "shelf";
    fs::path trash = tc.dir / "trash";
    std::vector<fs::path> trashed;
    // While this is set the mover returns it at once, before recording or moving anything, so
    // trashed stays empty and the file stays on the shelf.
    std::optional<std::string> trash_failure;
    core::Book source;
    // Must be declared after shelf, because default initializers run in declaration order and this
    // one reads it, as shelf and trash read tc.
    fs::path converted = shelf / "Series 01.cbz";

    void SetUp() override {
        fs::create_directories(shelf);
        fs::create_directories(trash);
        // The mover is shared state outside the fixture and holds this fixture's pointer, which is
        // why TearDown has to clear it. Returning nullopt reports success, and a string reports
        // failure.
        comic::set_trash_mover([this](const fs::path& p) -> std::optional<std::string> {
            if (trash_failure) return trash_failure;
            trashed.push_back(p);
            fs::rename(p, trash / p.filename());
            return std::nullopt;
        });
        test::write_comic_rar(shelf / "Series 01.cbr", {{"1.jpg", "a"}, {"2.jpg", "b"}});
        // The source is imported before the CBZ exists, so converted has no row until a test or a
        // command imports it.
        source = library::import_book_file(*tc.core, (shelf / "Series 01.cbr").string());
        test::write_comic_zip(converted, {{"1.jpg", "a"}, {"2.jpg", "b"}});
    }
    void TearDown() override { comic::set_trash_mover(nullptr); }

    void exec(const std::string& sql, const std::string& id) { test::exec(*tc.core, sql, id); }
    std::int64_t count(const std::string& sql, const std::string& id) { return test::count(*tc.core, sql, id); }
    // An id without a row counts as 0 and gives false, so this can also be used to prove that a
    // book is gone.
    bool has_book(const std::string& id) { return count("SELECT COUNT(*) FROM books WHERE id = ?1", id) == 1; }

    // Reading state and one row of every kind that refers to a book.
    void give_state(const std::string& id) {
        // The values differ from one another, 111 for last_opened and 222 for finished_at, so a
        // column copied into the wrong place would show up in the checks.
        exec("UPDATE books SET progress = 0.5, position = 'i:7', finished = 1, favorite = 1, last_opened = 111, "
             "finished_at = 222, rating = 4, secret = 1 WHERE id = ?1", id);
        exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'i:3', 'mark', 1)", id);
        exec("INSERT INTO annot_highlights (book_id, chapter, start, \"end\", text, color, note, created_at, updated_at) "
             "VALUES (?1, 0, 0, 1, 'x', 'yellow', 'a note', 1, 1)", id);
        exec("INSERT INTO annot_vocab (word, book_id, created_at, due_at) VALUES ('word', ?1, 1, 1)", id);
        exec("INSERT INTO book_tags (book_id, tag) VALUES (?1, 'manga')", id);
        exec("INSERT INTO book_tags (book_id, tag) VALUES (?1, 'shared')", id);
        // The id is part of the name, so a test can call this for two books and get two
        // differently named collections.
        exec("INSERT INTO collections (name, created_at) VALUES ('Shelf ' || ?1, 1)", id);
        // MAX(id) picks the collection inserted just above, so no other collection may be created
        // between these two statements.
        exec("INSERT INTO collection_books (collection_id, book_id, added_at) "
             "VALUES ((SELECT MAX(id) FROM collections), ?1, 1)", id);
        // Two days are needed: the replace test gives the new book its own session on 2026-01-01,
        // which collides, while 2026-01-02 is free to move over.
        exec("INSERT INTO reading_sessions (day, book_id, seconds, updated_at) VALUES ('2026-01-01', ?1, 60, 1)", id);
        exec("INSERT INTO reading_sessions (day, book_id, seconds, updated_at) VALUES ('2026-01-02', ?1, 90, 1)", id);
        exec("INSERT INTO comic_analysis (book_id, page, version, data) VALUES (?1, 0, 1, '{}')", id);
        exec("INSERT INTO annot_txt_cleanup (book_id) VALUES (?1)", id);
        // The cleanup setting is kept twice, as a table row and as a flag that is set without
        // going through the core. Both have to follow a book to its new id, and the replace test
        // checks each one.
        core::set_txt_cleanup_flag(id, true);
    }
};

}  // namespace

TEST_F(ComicReplace, KeepBothAddsTheNewFileAndLeavesTheSource) {
    give_state(source.id);
    // Created after the fixture's import, so the count covers only what the commands below
    // announce.
    test::EventCounter changed("library://changed");
    const auto book = test::call_ok(*tc.core, "comic_keep_both", {{"newPath", converted.string()}});
    EXPECT_EQ(book["path"], converted.string());
    EXPECT_EQ(book["format"], "cbz");
    EXPECT_NE(book["id"], source.id);
    // The source stands at 0.5 by now, so 0 shows that the second book starts fresh instead of
    // inheriting reading state.
    EXPECT_EQ(book["progress"], 0);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(has_book(source.id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", source.id), 1);
    EXPECT_TRUE(trashed.empty());

    EXPECT_EQ(test::call_err(*tc.core, "comic_keep_both", {{"newPath", (shelf / "nothing.cbz").string()}}),
              app::localize_error("No such file or directory (os error 2)"));
    // This file does exist, so the refusal has to come from its type and not from a failed lookup.
    test::write_file(shelf / "notes.xyz", "x");
    EXPECT_EQ(test::call_err(*tc.core, "comic_keep_both", {{"newPath", (shelf / "notes.xyz").string()}}),
              app::localize_error("unsupported file"));
    // Only the argument's name is looked for, which leaves the rest of the message free to change.
    EXPECT_NE(test::call_err(*tc.core, "comic_keep_both", {{"newPath", ""}}).find("newPath"), std::string::npos);
    // Still the one event from the successful call: none of the three refused calls announced a
    // change.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ComicReplace, ReplaceCarriesStateAndRowsAndRecyclesTheSource) {
    give_state(source.id);
    // Besides its rows, a book has files on disk named after its id. Extracted pages and a chosen
    // cover are planted for the source so the end of the test can tell which of them move.
    fs::create_directories(tc.core->folders().extract / source.id);
    test::write_file(tc.core->folders().extract / source.id / "1.jpg", "a");
    fs::create_directories(tc.core->folders().data / "custom-covers");
    test::write_file(library::custom_cover_path(tc.core->folders().data, source.id), "cover");

    // The new book already carries one of the source's tags and a session on one of its days.
    const core::Book pre = library::import_book_file(*tc.core, converted.string());
    // The source has 'manga' and 'shared', so moving 'shared' would double a tag the new book
    // already has. The union must be two tags, not three.
    exec("INSERT INTO book_tags (book_id, tag) VALUES (?1, 'shared')", pre.id);
    // Five seconds against the source's 60 on the same day: the result shows whether the new
    // book's session is kept, replaced or added to.
    exec("INSERT INTO reading_sessions (day, book_id, seconds, updated_at) VALUES ('2026-01-01', ?1, 5, 1)", pre.id);
    // This thumbnail belongs to the new book before it takes over the chosen cover, so it must not
    // survive the replacement.
    test::write_file(tc.core->folders().covers / (pre.id + ".jpg"), "old thumbnail");

    test::EventCounter changed("library://changed");
    const auto book =
        test::call_ok(*tc.core, "comic_replace_original", {{"bookId", source.id}, {"newPath", converted.string()}});
    const std::string id = book["id"];
    // The file was already in the catalogue, so the command has to reuse that row and its id
    // instead of adding a second one.
    EXPECT_EQ(id, pre.id);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(book["path"], converted.string());
    EXPECT_EQ(book["format"], "cbz");
    EXPECT_EQ(book["title"], pre.title);  // metadata is the import's
    EXPECT_EQ(book["progress"], 0.5);
    EXPECT_EQ(book["position"], "i:7");
    EXPECT_EQ(book["finished"], true);
    EXPECT_EQ(book["favorite"], true);
    EXPECT_EQ(book["lastOpened"], 111);
    EXPECT_EQ(count("SELECT finished_at FROM books WHERE id = ?1", id), 222);
    EXPECT_EQ(count("SELECT rating FROM books WHERE id = ?1", id), 4);
    EXPECT_EQ(count("SELECT secret FROM books WHERE id = ?1", id), 1);

    // Each query takes the new book's id as ?1. The expected number is usually a row count, but
    // one query reads the seconds of a session.
    struct Rows {
        const char* sql;
        std::int64_t for_new;
    };
    // Tags come to 2 because 'shared' is merged. Sessions come to 2 as well: the new book's own 5
    // seconds on 2026-01-01, plus the source's 2026-01-02, which had no rival.
    const Rows rows[] = {
        {"SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", 1},
        {"SELECT COUNT(*) FROM annot_highlights WHERE book_id = ?1 AND note = 'a note'", 1},
        {"SELECT COUNT(*) FROM annot_vocab WHERE book_id = ?1", 1},
        {"SELECT COUNT(*) FROM book_tags WHERE book_id = ?1", 2},
        {"SELECT COUNT(*) FROM collection_books WHERE book_id = ?1", 1},
        {"SELECT COUNT(*) FROM reading_sessions WHERE book_id = ?1", 2},
        {"SELECT seconds FROM reading_sessions WHERE book_id = ?1 AND day = '2026-01-01'", 5},
        {"SELECT COUNT(*) FROM comic_analysis WHERE book_id = ?1", 1},
        {"SELECT COUNT(*) FROM annot_txt_cleanup WHERE book_id = ?1", 1},
    };
    for (const auto& r : rows) EXPECT_EQ(count(r.sql, id), r.for_new) << r.sql;
    // The doubled tag went with the source's row; the session of the shared day stays behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_tags WHERE book_id = ?1", source.id), 0);
    // The query names no day because a single row is left under the old id. It is the 60 seconds
    // of 2026-01-01, since the 90 seconds of the next day moved.
    EXPECT_EQ(count("SELECT seconds FROM reading_sessions WHERE book_id = ?1", source.id), 60);
    EXPECT_TRUE(core::txt_cleanup_enabled(id));
    EXPECT_FALSE(core::txt_cleanup_enabled(source.id));

    EXPECT_FALSE(has_book(source.id));
    ASSERT_EQ(trashed.size(), 1u);
    // The mover gets the path stored in the source's row, and it is called once; the converted
    // file never reaches it.
    EXPECT_EQ(trashed[0], source.path);
    EXPECT_TRUE(fs::exists(trash / "Series 01.cbr"));
    // The chosen cover moved along; the thumbnail is made again from it.
    EXPECT_EQ(test::read_file(library::custom_cover_path(tc.core->folders().data, id)), "cover");
    EXPECT_FALSE(fs::exists(library::custom_cover_path(tc.core->folders().data, source.id)));
    EXPECT_FALSE(fs::exists(tc.core->folders().covers / (id + ".jpg")));
    // Pages extracted under the old id stay where they are: the replacement moves the cover but
    // does not touch this folder.
    EXPECT_TRUE(fs::exists(tc.core->folders().extract / source.id / "1.jpg"));
}

// Pins down the order of work: rows and state move to the new book first, and the file is recycled
// afterwards. A refusal at that last step leaves the source listed with its file, but the moved
// rows are not taken back.
TEST_F(ComicReplace, ATrashFailureKeepsTheSourceListed) {
    give_state(source.id);
    trash_failure = "the file is in use";
    EXPECT_EQ(test::call_err(*tc.core, "comic_replace_original", {{"bookId", source.id}, {"newPath", converted.string()}}),
              app::localize_error("the file is in use"));
    EXPECT_TRUE(has_book(source.id));
    EXPECT_TRUE(fs::exists(source.path));
    // The failed call returns no book, so importing the same path again is how the test gets the
    // id of the row the command had already added.
    const auto again = library::import_book_file(*tc.core, converted.string());
    EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", again.id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", source.id), 0);
    EXPECT_EQ(count("SELECT rating FROM books WHERE id = ?1", again.id), 4);
}

// Replacing a book with its own file must be a no-op. Treated as an ordinary replacement, it would
// send the only copy to the trash and delete the row that was meant to survive.
TEST_F(ComicReplace, TheBooksOwnFileKeepsTheBook) {
    give_state(source.id);
    // The same file, by its own path and by another spelling of it.
    for (const fs::path& same : {fs::path(source.path), shelf / "." / "Series 01.cbr"}) {
        // The second spelling has an extra "." in it, so comparing the two path strings as text
        // would miss that they name the same file.
        const auto book = test::call_ok(*tc.core, "comic_replace_original", {{"bookId", source.id}, {"newPath", same.string()}});
        EXPECT_EQ(book["id"], source.id);
        EXPECT_EQ(book["progress"], 0.5);
    }
    EXPECT_TRUE(has_book(source.id));
    EXPECT_TRUE(fs::exists(source.path));
    EXPECT_TRUE(trashed.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", source.id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_tags WHERE book_id = ?1", source.id), 2);

    // A file that took the source's row over (the source's file was gone) is the book already.
    test::write_comic_zip(shelf / "Solo.cbz", {{"1.jpg", "a"}});
    const core::Book solo = library::import_book_file(*tc.core, (shelf / "Solo.cbz").string());
    give_state(solo.id);
    fs::remove(shelf / "Solo.cbz");
    // The name differs from the stored path only in case. The old file is removed first, so the
    // new spelling is what the disk holds even where file names ignore case.
    test::write_comic_zip(shelf / "solo.cbz", {{"1.jpg", "a"}});
    const auto taken =
        test::call_ok(*tc.core, "comic_replace_original", {{"bookId", solo.id}, {"newPath", (shelf / "solo.cbz").string()}});
    EXPECT_EQ(taken["id"], solo.id);
    // The row keeps its id and bookmark but now carries the new spelling, so source and
    // replacement are one book and nothing may be recycled.
    EXPECT_EQ(taken["path"], (shelf / "solo.cbz").string());
    EXPECT_TRUE(has_book(solo.id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", solo.id), 1);
    EXPECT_TRUE(trashed.empty());
}

TEST_F(ComicReplace, BadArgumentsChangeNothing) {
    // The error is searched for inside the message, so it can be a whole localized text or just
    // the name of the absent argument.
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"bookId", "nobook"}, {"newPath", converted.string()}}, app::localize_error("book not found")},
        {{{"bookId", source.id}, {"newPath", (shelf / "none.cbz").string()}},
         app::localize_error("No such file or directory (os error 2)")},
        {{{"bookId", source.id}}, "newPath"},
        {{{"newPath", converted.string()}}, "bookId"},
    };
    for (const auto& c : cases) {
        const std::string err = test::call_err(*tc.core, "comic_replace_original", c.args);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.args.dump() << ": " << err;
    }
    // The first case passes a file that could be imported, so finding no other row shows that an
    // unknown bookId is refused without leaving the converted file in the catalogue.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books WHERE id != ?1", source.id), 0);
    EXPECT_TRUE(has_book(source.id));
    EXPECT_TRUE(trashed.empty());
}
