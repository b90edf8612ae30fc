/*
 * Takes books into the trash and out again: by restoring, final deletion, emptying, the age limit
 * at startup, and moving their files to the desktop trash. The fixture gives each book a bookmark
 * and a tag, so reading a row back shows what was removed along with it or kept. The commands skip
 * unknown ids, and an event counter checks that a successful command announces itself once, even
 * if it changed nothing. Locked secret books are spared when the trash is emptied, so the teardown
 * resets the unlock flag.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/commands.h"
#include "core/db.h"
#include "library/privacy/secret.h"
#include "library/purge.h"
#include "support/test_support.h"
#include "util/paths.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Trash : ::testing::Test {
    test::TestCore tc;
    core::Core& core = *tc.core;
    void TearDown() override { library::set_secret_unlocked(false); }
    void book(const std::string& id, const char* folder = nullptr, std::string path = "") {
        test::insert_book(core, {.id = id,
                                 .path = path.empty() ? "/lib/" + id + ".epub" : path,
                                 .folder = folder ? std::optional<std::string>(folder) : std::nullopt});
        test::exec(core, "INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'p', 'l', 1)", id);
        test::exec(core, "INSERT INTO book_tags (book_id, tag) VALUES (?1, 't')", id);
    }
    // (deleted_at, hidden, bookmarks, tags), or null without a row.
    json state(const std::string& id) {
        return test::query_row(
            core,
            "SELECT b.deleted_at, b.hidden, (SELECT COUNT(*) FROM bookmarks m WHERE m.book_id = b.id), "
            "(SELECT COUNT(*) FROM book_tags t WHERE t.book_id = b.id) FROM books b WHERE b.id = ?1",
            id);
    }
    // A braced list turns into a JSON array even with one element, so {"a"} arrives as ["a"] and
    // not as a plain string.
    json call(const char* name, const json& ids) { return test::call_json(core, name, {{"bookIds", ids}}); }
};

}  // namespace

TEST_F(Trash, TrashAndRestore) {
    book("a");
    book("b");
    test::EventCounter changed("library://changed");
    call("lib_trash", {"a", "missing"});
    const auto first = state("a")[0];
    ASSERT_TRUE(first.is_number());
    EXPECT_TRUE(state("b")[0].is_null());
    // Trashing again keeps the first time.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET deleted_at = 7 WHERE id = 'a'"); });
    call("lib_trash", {"a"});
    EXPECT_EQ(state("a")[0], 7);
    call("lib_restore", {"a", "b", "missing"});
    EXPECT_TRUE(state("a")[0].is_null());
    EXPECT_EQ(state("a")[2], 1);
    call("lib_trash", json::array());
    // Two trashings of a, the restore and the empty list make four. The direct UPDATE sends no
    // event, and neither do the two calls refused below.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_NE(test::call_err(core, "lib_trash", {{"bookIds", "a"}}).find("bookIds"), std::string::npos);
    EXPECT_NE(test::call_err(core, "lib_restore", json::object()).find("bookIds"), std::string::npos);
    EXPECT_EQ(changed.count(), 4);
}

TEST_F(Trash, DeleteForeverKeepsFolderRowsHidden) {
    book("loose");
    // The folder is what sets this book apart from loose: final deletion hides such a row instead
    // of removing it.
    book("scanned", "/lib");
    call("lib_trash", {"loose", "scanned"});
    call("lib_delete_forever", {"loose", "scanned", "missing"});
    EXPECT_TRUE(state("loose").is_null());
    // The hidden row keeps its tags, loses its bookmarks and leaves the trash.
    EXPECT_EQ(state("scanned"), (json{nullptr, 1, 0, 1}));
    book("library");
    call("lib_delete_forever", {"library"});  // not in the trash: purged all the same
    EXPECT_TRUE(state("library").is_null());
}

TEST_F(Trash, EmptyTrashSparesLockedPrivateBooksAndHiddenRows) {
    for (const char* id : {"a", "b", "secret", "incoll"}) book(id);
    core.with_db([](core::Database& db) {
        db.exec("UPDATE books SET secret = 1 WHERE id = 'secret'");
        db.exec("INSERT INTO collections (id, name, secret, created_at) VALUES (1, 'p', 1, 1)");
        // incoll carries no secret mark of its own; being in a secret collection is enough to
        // protect it while locked.
        db.exec("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'incoll', 1)");
    });
    call("lib_trash", {"a", "b", "secret", "incoll"});
    // Done after the trashing, so b is in the trash and hidden at once. The counts below, 1, 2 and
    // 0, leave it out.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET hidden = 1, folder = '/lib' WHERE id = 'b'"); });
    test::EventCounter changed("library://changed");
    EXPECT_EQ(test::call_ok(core, "lib_empty_trash", json::object()), 1);
    EXPECT_TRUE(state("a").is_null());
    EXPECT_FALSE(state("b").is_null());
    EXPECT_FALSE(state("secret").is_null());
    library::set_secret_unlocked(true);
    // Now secret and incoll go. The next run finds nothing and still sends its event, which makes
    // three in the end.
    EXPECT_EQ(test::call_ok(core, "lib_empty_trash", json::object()), 2);
    EXPECT_EQ(test::call_ok(core, "lib_empty_trash", json::object()), 0);
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(Trash, StartupPurgeTakesOnlyOldBooks) {
    book("old");
    book("recent");
    book("kept");
    const auto now = static_cast<std::int64_t>(util::now_ms());
    core.with_db([&](core::Database& db) {
        // The limit is 30 days: 30 * 86,400,000 ms = 2,592,000,000 ms. old lies one second beyond
        // it and recent a minute inside, which leaves room for the time the test itself takes.
        // kept has no deletion time at all.
        db.prepare("UPDATE books SET deleted_at = ?1 WHERE id = 'old'").bind(1, static_cast<std::int64_t>(now - 2'592'000'000LL - 1000)).run();
        db.prepare("UPDATE books SET deleted_at = ?1 WHERE id = 'recent'").bind(1, static_cast<std::int64_t>(now - 2'592'000'000LL + 60000)).run();
    });
    library::purge_old_trash(tc.core);
    EXPECT_TRUE(state("old").is_null());
    EXPECT_FALSE(state("recent").is_null());
    EXPECT_FALSE(state("kept").is_null());
}

TEST_F(Trash, DeleteFilesMovesThemToTheDesktopTrash) {
    // The home trash is the Trash folder below XDG_DATA_HOME, so this keeps the test out of the
    // real one.
    test::ScopedEnv xdg("XDG_DATA_HOME", (tc.dir / "xdg").string());
    const auto books = tc.dir / "books";
    fs::create_directories(books / "comic");
    test::write_file(books / "a.epub", "a");
    test::write_file(books / "comic" / "1.png", "p");
    // This book has a folder, yet its row is removed here and not hidden as lib_delete_forever
    // would do.
    book("a", "/lib", (books / "a.epub").string());
    book("comic", nullptr, (books / "comic").string());
    // Nothing exists at this path; the book counts as deleted all the same.
    book("gone", nullptr, (books / "gone.epub").string());
    // Extracted content lies in a folder named after the book id and has to disappear with the
    // book.
    fs::create_directories(core.folders().extract / "comic");
    test::write_file(core.folders().extract / "comic" / "x", "x");
    test::EventCounter changed("library://changed");
    // The repeated a and the unknown id add nothing, so five ids give three deletions and no
    // failure.
    auto r = call("lib_delete_files", {"a", "comic", "gone", "a", "missing"});
    EXPECT_EQ(r, (json{{"deleted", 3}, {"failed", json::array()}}));
    for (const char* id : {"a", "comic", "gone"}) EXPECT_TRUE(state(id).is_null()) << id;
    const auto trash = tc.dir / "xdg" / "Trash";
    EXPECT_EQ(test::read_file(trash / "files" / "a.epub"), "a");
    EXPECT_TRUE(fs::exists(trash / "files" / "comic" / "1.png"));
    EXPECT_NE(test::read_file(trash / "info" / "a.epub.trashinfo").find("Path=" + (books / "a.epub").string() + "\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(books / "a.epub"));
    EXPECT_FALSE(fs::exists(core.folders().extract / "comic"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(call("lib_delete_files", json::array()), (json{{"deleted", 0}, {"failed", json::array()}}));
}

TEST_F(Trash, DeleteFilesKeepsBooksWhoseFileCannotMove) {
    // A home trash that cannot be made: the book stays, its title is reported, the file stays.
    test::write_file(tc.dir / "blocker", "");
    // The variable names a plain file, so no folder can be created below it.
    test::ScopedEnv xdg("XDG_DATA_HOME", (tc.dir / "blocker").string());
    test::write_file(tc.dir / "b.epub", "b");
    book("b", nullptr, (tc.dir / "b.epub").string());
    book("b2", nullptr, (tc.dir / "b.epub").string() + "x");
    // The file has to exist for this case: a missing one would count as deleted, like gone in the
    // test above, and not as failed.
    test::write_file(tc.dir / "b.epubx", "b");
    auto r = call("lib_delete_files", {"b", "b2"});
    EXPECT_EQ(r, (json{{"deleted", 0}, {"failed", {"b", "b2"}}}));
    // The tag is still there, so a failed move has not touched what hangs on the row.
    EXPECT_EQ(state("b")[3], 1);
    EXPECT_TRUE(fs::exists(tc.dir / "b.epub"));
}
