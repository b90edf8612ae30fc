/*
 * Runs metadata edits and resets through the command dispatcher and then reads the books row back,
 * so both the reply and the stored state are checked. An edit with lib_update_meta sets
 * meta_locked, and a rescan then leaves the title alone. lib_reset_meta opens the book's file
 * again, writes what it finds there and takes the lock off. The first fixture needs only a row
 * inserted directly; the second imports a generated EPUB, since a reset has to read it. The last
 * test chains edit, rescan and reset on one book.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/errors.h"
#include "library/cover_cache.h"
#include "library/covers.h"
#include "library/import_book.h"
#include "core/core.h"
#include "support/catalogue.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

// Holds one book with author, series and volume filled, so a patch that clears a field and one
// that leaves it alone give different rows. The description is not set, so a patch that adds one
// shows as well.
struct MetaLibrary : test::TestCore {
    MetaLibrary() {
        test::insert_book(
            *core,
            {.id = "a", .path = "/p/a.epub", .title = "Old", .series = "Saga", .volume = 2, .author = "Someone"});
        // Written by hand so that a patch which leaves the title alone must also leave this
        // derived column at 'old'.
        test::exec(*core, "UPDATE books SET title_chosung = 'old'");
    }
    // The column order here is the order of the expected arrays below. No WHERE is needed because
    // the fixture holds a single book.
    json row() {
        return test::query_row(
            *core, "SELECT title, title_chosung, author, series, volume, description, meta_locked FROM books");
    }
};

}  // namespace

TEST(MetaEdit, PatchesAndLocks) {
    // Each pair is a patch and the full row it must leave. A key that is absent, or a null title,
    // changes nothing. A blank title is ignored, while a blank author or series is stored as NULL.
    // clearVolume set to true wins over a volume in the same patch. For "  한국 Tale " the title is
    // trimmed and title_chosung becomes "ㅎㄱtale": initial consonants for the Hangul, lower case
    // for the rest, no space. The last column is 1 throughout, so even an empty patch locks the
    // book.
    const std::pair<json, json> cases[] = {
        {json::object(), {"Old", "old", "Someone", "Saga", 2.0, nullptr, 1}},
        {{{"title", "   "}, {"author", "  "}}, {"Old", "old", nullptr, "Saga", 2.0, nullptr, 1}},
        {{{"title", "  한국 Tale "}, {"description", " About "}}, {"한국 Tale", "ㅎㄱtale", "Someone", "Saga", 2.0, "About", 1}},
        {{{"clearVolume", true}, {"volume", 3}}, {"Old", "old", "Someone", "Saga", nullptr, nullptr, 1}},
        {{{"volume", 3}, {"series", ""}, {"clearVolume", false}}, {"Old", "old", "Someone", nullptr, 3.0, nullptr, 1}},
        {{{"title", nullptr}, {"volume", 1.5}}, {"Old", "old", "Someone", "Saga", 1.5, nullptr, 1}},
    };
    for (const auto& [patch, want] : cases) {
        // A new library for each case, because the patches would otherwise build on each other.
        MetaLibrary lib;
        auto r = app::call_command(*lib.core, "lib_update_meta", {{"id", "a"}, {"patch", patch}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(lib.row(), want) << patch.dump();
    }
}

TEST(MetaEdit, WrongShapesWriteNothing) {
    MetaLibrary lib;
    const json before = lib.row();
    // In order: a number as title, text as volume, null for clearVolume, a patch that is not an
    // object, no patch, no id. Null is refused for clearVolume although it is accepted for title.
    for (const json& args : {json{{"id", "a"}, {"patch", {{"title", 3}}}}, json{{"id", "a"}, {"patch", {{"volume", "2"}}}},
                             json{{"id", "a"}, {"patch", {{"clearVolume", nullptr}}}}, json{{"id", "a"}, {"patch", "x"}},
                             json{{"id", "a"}}, json{{"patch", json::object()}}})
        EXPECT_FALSE(app::call_command(*lib.core, "lib_update_meta", args)) << args.dump();
    // The row includes meta_locked, so a refused call must not lock the book either.
    EXPECT_EQ(lib.row(), before);
    // An unknown id is no error for an update, unlike for a reset, which fails on it.
    EXPECT_TRUE(app::call_command(*lib.core, "lib_update_meta", {{"id", "ghost"}, {"patch", {{"title", "X"}}}}));
    EXPECT_EQ(lib.row(), before);
}

namespace {

// A book imported from a real EPUB file, then edited by the user and moved to the trash.
struct EditedBook : test::TestCore {
    std::filesystem::path file = dir / "Books" / "moby.epub";
    std::string id;
    EditedBook() {
        test::EpubSpec spec;
        // These values differ from the ones patched in below, such as volume 2 against 7, so a row
        // shows whether it came from the file or from the user.
        spec.metadata =
            "<dc:title>Moby Dick</dc:title><dc:creator>Herman Melville</dc:creator>"
            "<meta name=\"calibre:series\" content=\"Whales\"/><meta name=\"calibre:series_index\" content=\"2\"/>";
        std::filesystem::create_directories(file.parent_path());
        test::write_epub(file, spec);
        id = library::import_book_file(*core, file.string()).id;
        // The empty author is stored as NULL, so the reset also has to fill a field the user had
        // cleared.
        auto r = app::call_command(*core, "lib_update_meta",
                                   {{"id", id},
                                    {"patch", {{"title", "Mine"}, {"author", ""}, {"series", "Other"}, {"volume", 7},
                                               {"description", "Notes"}}}});
        // ASSERT_TRUE returns from the function it is used in and does not compile in a
        // constructor, hence EXPECT_TRUE.
        EXPECT_TRUE(r) << r.error();
        // A reset is expected to clear deleted_at but to keep progress, so both get a value that
        // would show a change.
        test::exec(*core, "UPDATE books SET deleted_at = 5, progress = 0.5 WHERE id = ?1", id);
    }
    // The deleted_at column is read as a flag: 0 while the book is in the trash, 1 once it is out.
    json row() {
        return test::query_row(
            *core,
            "SELECT title, author, series, volume, description, meta_locked, deleted_at IS NULL, progress "
            "FROM books WHERE id = ?1",
            id);
    }
};

}  // namespace

TEST(MetaEdit, ResetReadsTheFileAgainAndKeepsTheChosenCover) {
    EditedBook b;
    ASSERT_EQ(b.row(), (json{"Mine", nullptr, "Other", 7.0, "Notes", 1, 0, 0.5}));
    const auto cache = library::cover_cache_path(*b.core, b.id);
    const auto none = library::no_cover_marker_path(*b.core, b.id);
    const auto custom = library::custom_cover_path(b.core->folders().data, b.id);
    // All three files must exist first, or the checks after the reset would prove nothing. The
    // cached cover and the no-cover marker have to go, while the cover the user chose has to stay.
    for (const auto& p : {cache, none, custom}) test::write_file(p, "jpeg");

    auto r = app::call_command(*b.core, "lib_reset_meta", {{"id", b.id}});
    ASSERT_TRUE(r) << r.error();
    // The description becomes NULL because the EPUB metadata has none: the typed text is dropped,
    // not kept as a fallback. The 0 and 1 after it mean unlocked and out of the trash.
    EXPECT_EQ(b.row(), (json{"Moby Dick", "Herman Melville", "Whales", 2.0, nullptr, 0, 1, 0.5}));
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_FALSE(std::filesystem::exists(none));
    EXPECT_TRUE(std::filesystem::exists(custom));

    // Unlocked, a rescan may now change the title again; a new edit locks it once more.
    ASSERT_TRUE(app::call_command(*b.core, "lib_update_meta", {{"id", b.id}, {"patch", {{"title", "Again"}}}}));
    // Index 5 is meta_locked in the column order of row().
    EXPECT_EQ(b.row()[5], 1);
}

TEST(MetaEdit, ResetFailures) {
    EditedBook b;
    auto ghost = app::call_command(*b.core, "lib_reset_meta", {{"id", "ghost"}});
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error(), "Query returned no rows");
    EXPECT_FALSE(app::call_command(*b.core, "lib_reset_meta", json::object()));
    EXPECT_EQ(b.row()[5], 1);

    // The file is gone: the error says so, and the book keeps what the user typed, its
    // description and its lock.
    std::filesystem::remove(b.file);
    auto gone = app::call_command(*b.core, "lib_reset_meta", {{"id", b.id}});
    ASSERT_FALSE(gone);
    // The expected text goes through the same localization as the command's error, so the check
    // does not depend on the language in use.
    EXPECT_EQ(gone.error(), app::localize_error("gone (os error 2)"));
    EXPECT_EQ(b.row(), (json{"Mine", nullptr, "Other", 7.0, "Notes", 1, 0, 0.5}));
}

TEST(MetaEdit, EditLockRescanResetInSequence) {
    test::TestCore t;
    const auto folder = t.dir / "Library";
    const auto file = folder / "book.epub";
    std::filesystem::create_directories(folder);
    // Overwrites the same path each time, so the book stays the same one and just its metadata
    // changes.
    auto write = [&](const char* title) {
        test::EpubSpec spec;
        spec.metadata = std::string("<dc:title>") + title + "</dc:title><dc:creator>Writer</dc:creator>";
        test::write_epub(file, spec);
    };
    auto title = [&] {
        return t.core->with_db([](core::Database& db) {
            auto st = db.prepare("SELECT title, meta_locked FROM books");
            st.step();
            // The lock is appended to the title so that one comparison checks both columns.
            return st.text(0) + (st.int64(1) ? " (locked)" : "");
        });
    };
    // A failed ASSERT_TRUE in here leaves only the lambda; the test goes on and is still marked as
    // failed.
    auto rescan = [&] { ASSERT_TRUE(app::call_command(*t.core, "rescan", json::object())); };
    write("First");
    ASSERT_TRUE(app::call_command(*t.core, "add_folder", {{"path", folder.string()}}));
    // The id is read straight after add_folder, so that command must have imported the book by the
    // time it returns.
    const std::string id = t.core->with_db([](core::Database& db) {
        auto st = db.prepare("SELECT id FROM books");
        st.step();
        return st.text(0);
    });

    ASSERT_TRUE(app::call_command(*t.core, "lib_update_meta", {{"id", id}, {"patch", {{"title", "Edited"}}}}));
    rescan();
    EXPECT_EQ(title(), "Edited (locked)");
    write("Second");  // the file changes under a locked book
    rescan();
    EXPECT_EQ(title(), "Edited (locked)");
    // No rescan follows before the title is checked: the reset itself has to pick up "Second" from
    // the file.
    ASSERT_TRUE(app::call_command(*t.core, "lib_reset_meta", {{"id", id}}));
    EXPECT_EQ(title(), "Second");
    write("Third");  // unlocked again, the file leads
    rescan();
    EXPECT_EQ(title(), "Third");
}
