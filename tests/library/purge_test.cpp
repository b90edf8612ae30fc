/*
 * Checks what emptying the trash does to books that have been in it for more than 30 days. Books
 * are inserted with a chosen age, the purge runs against a fixed time, and rows are then counted
 * table by table. A book in a library folder keeps a hidden row with its tags and collections,
 * while one from elsewhere is deleted with everything attached to it. Missing rows, missing files
 * and a database error in the middle of a purge are covered too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/core.h"
#include "library/purge.h"
#include "support/catalogue.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;

namespace {

// Times are in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t k_day = 86'400'000;
// The purge takes the time as an argument, so a fixed one makes the ages exact. The product,
// 34,560,000,000, does not fit in 32 bits, hence the 64-bit type.
constexpr std::int64_t k_now = 400 * k_day;

struct TrashLibrary : test::TestCore {
    template <class... T>
    void exec(const std::string& sql, const T&... v) {
        test::exec(*core, sql, v...);
    }
    std::int64_t count(const std::string& sql, const std::string& id) { return test::count(*core, sql, id); }
    // A trashed book with a bookmark, a tag, a collection membership and a reading session.
    void add(const std::string& id, bool in_folder, std::int64_t trashed_days_ago) {
        // With trashed_days_ago at 31, deleted_at is day 369 of the 400. Setting the folder is
        // what makes the book count as part of a library folder.
        test::insert_book(*core, {.id = id,
                                  .path = "/books/" + id + ".epub",
                                  .deleted_at = k_now - trashed_days_ago * k_day,
                                  .folder = in_folder ? std::optional<std::string>("/books") : std::nullopt,
                                  .size = 10});
        exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'p', 'l', 1)", id);
        exec("INSERT INTO book_tags (book_id, tag) VALUES (?1, 'x')", id);
        // The membership points at collection 1, so tests that call add() insert that collection
        // first.
        exec("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, ?1, 1)", id);
    }
};

}  // namespace

TEST(TrashPurge, OldBooksAreHiddenInLibraryFoldersAndDeletedElsewhere) {
    TrashLibrary lib;
    lib.exec("INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES (1, 'C', 1, NULL, 0, 1)");
    struct Case {
        const char* id;
        bool in_folder;
        std::int64_t days;
        // How many rows are expected after the purge. The hidden and trashed counts look at the
        // book's own row, the last three at the tables that refer to it.
        std::int64_t rows, hidden, trashed, bookmarks, tags, members;
    };
    // At 31 days the folder book leaves the trash: it is hidden, deleted_at is cleared and its
    // bookmarks go, but tag and membership stay. The outside book leaves nothing. At 29 days
    // neither is touched.
    const Case cases[] = {
        {"folder31", true, 31, 1, 1, 0, 0, 1, 1},
        {"outside31", false, 31, 0, 0, 0, 0, 0, 0},
        {"folder29", true, 29, 1, 0, 1, 1, 1, 1},
        {"outside29", false, 29, 1, 0, 1, 1, 1, 1},
        // Exactly 30 days before the cutoff's moment stays one more start.
        {"outside30", false, 30, 1, 0, 1, 1, 1, 1},
    };
    for (const auto& c : cases) lib.add(c.id, c.in_folder, c.days);
    // Never trashed, so the purge must leave it visible.
    test::insert_book(*lib.core, {.id = "kept", .path = "/k", .title = "k"});

    // One purge for all the books, so the old ones have to be picked out from among the young. The
    // limit is day 370: day 369 is past it, and day 370 itself is not.
    purge_trash_older_than(*lib.core, k_now);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1", c.id), c.rows);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1 AND hidden = 1", c.id), c.hidden);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1 AND deleted_at IS NOT NULL", c.id), c.trashed);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", c.id), c.bookmarks);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM book_tags WHERE book_id = ?1", c.id), c.tags);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM collection_books WHERE book_id = ?1", c.id), c.members);
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1 AND hidden = 0", "kept"), 1);
}

TEST(TrashPurge, AMissingRowIsSuccessAndItsCacheEntryGoes) {
    TrashLibrary lib;
    // Puts an entry in the cache for an id that has no row, so the purge has to drop it even
    // though the database has nothing to delete.
    lib.core->cache_book("gone", nullptr);
    EXPECT_NO_THROW(purge_book(*lib.core, "gone"));
    EXPECT_TRUE(lib.core->cached_book_ids().empty());
    // An empty trash: nothing to do, nothing thrown.
    EXPECT_NO_THROW(purge_trash_older_than(*lib.core, k_now));
}

TEST(TrashPurge, ABookWhoseFileIsAlreadyGoneIsPurgedAllTheSame) {
    // The purge never looks at the file: a vanished file is purged like any other.
    TrashLibrary lib;
    lib.exec("INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES (1, 'C', 1, NULL, 0, 1)");
    lib.add("vanished", false, 40);
    // Makes sure the path really is absent on this machine; otherwise the test would show nothing.
    ASSERT_FALSE(std::filesystem::exists("/books/vanished.epub"));
    purge_trash_older_than(*lib.core, k_now);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1", "vanished"), 0);
}

TEST(TrashPurge, AFailureStopsThePurgeAndLeavesTheRestInTheTrash) {
    TrashLibrary lib;
    lib.exec("INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES (1, 'C', 1, NULL, 0, 1)");
    for (auto id : {"a", "b", "c"}) lib.add(id, true, 40);
    // The second book's bookmark deletion fails.
    lib.exec("CREATE TRIGGER refuse BEFORE DELETE ON bookmarks WHEN old.book_id = 'b' BEGIN SELECT RAISE(ABORT, 'no'); END");
    purge_trash_older_than(*lib.core, k_now);
    const std::string sql = "SELECT COUNT(*) FROM books WHERE id = ?1 AND deleted_at IS NOT NULL";
    const std::string hidden = "SELECT COUNT(*) FROM books WHERE id = ?1 AND hidden = 1";
    // The three books have the same age, so the sums leave open whether "a" or "c" is purged
    // first. They do need "b" in the middle: one book done, "b" hidden but unfinished, and one not
    // reached and still in the trash.
    EXPECT_EQ(lib.count(hidden, "a") + lib.count(hidden, "b") + lib.count(hidden, "c"), 2)
        << "the first is purged and the failing one stays hidden with its bookmarks";
    EXPECT_EQ(lib.count(sql, "a") + lib.count(sql, "b") + lib.count(sql, "c"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1", "b"), 1);
}
