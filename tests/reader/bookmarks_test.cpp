/*
 * Exercises the bookmark commands by name through the dispatcher, with a separate core for each
 * test. A book row comes first, because adding a bookmark to an unknown book fails. The tests then
 * read the results back with list_bookmarks, and go to the database directly to age a row, count
 * rows, or plant one the list can't read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/errors.h"
#include "core/core.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

constexpr const char* k_id = "0123456789abcdef";

void add_book(core::Core& core, const std::string& id) {
    test::insert_book(core, {.id = id, .path = "/lib/" + id + ".epub", .title = "A"});
}

}  // namespace

TEST(Bookmarks, AddedBookmarkListsFirstWithTheSameFields) {
    test::TestCore tc;
    add_book(*tc.core, k_id);
    auto first = test::call_ok(*tc.core, "add_bookmark", {{"bookId", k_id}, {"position", "c:1:0.5"}, {"label", "one"}});
    // Same position twice is two rows; an empty label is kept.
    auto second = test::call_ok(*tc.core, "add_bookmark", {{"bookId", k_id}, {"position", "c:1:0.5"}, {"label", ""}});
    // Both adds may fall in the same clock tick, which would leave newest-first undecided. The
    // first row is aged by 1000, and the local copy below gets the same shift so that the full
    // dumps still match.
    tc.core->with_db([&](core::Database& db) {
        db.prepare("UPDATE bookmarks SET created_at = created_at - 1000 WHERE id = ?1").bind(1, first["id"].get<std::int64_t>()).run();
    });
    first["createdAt"] = first["createdAt"].get<std::int64_t>() - 1000;

    auto list = app::call_command(*tc.core, "list_bookmarks", {{"bookId", k_id}});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Keys in the record's order; newest first.
    EXPECT_EQ((*list)[0].dump(), second.dump());
    EXPECT_EQ((*list)[1].dump(), first.dump());
    EXPECT_EQ((*list)[0].begin().key(), "id");
    EXPECT_EQ((*list)[0]["label"], "");
    EXPECT_NE(first["id"], second["id"]);
}

TEST(Bookmarks, UnknownBookFailsAndStoresNothing) {
    test::TestCore tc;
    auto r = app::call_command(*tc.core, "add_bookmark", {{"bookId", "nope"}, {"position", "c:0:0"}, {"label", "x"}});
    EXPECT_FALSE(r);
    // Listing an unknown book is an empty answer, not an error, so the count over the whole table
    // is what proves that no row was stored under another id.
    EXPECT_TRUE(test::call_ok(*tc.core, "list_bookmarks", {{"bookId", "nope"}}).empty());
    EXPECT_EQ(tc.core->with_db([](core::Database& db) {
        auto st = db.prepare("SELECT count(*) FROM bookmarks");
        st.step();
        return st.int64(0);
    }),
              0);
}

TEST(Bookmarks, ArgumentsAreRequired) {
    test::TestCore tc;
    add_book(*tc.core, k_id);
    // A null label counts as missing, although an empty string is accepted.
    for (const json& args : {json{{"bookId", k_id}, {"position", "p"}},
                             json{{"bookId", k_id}, {"position", "p"}, {"label", nullptr}},
                             json{{"bookId", k_id}, {"label", "x"}}}) {
        auto r = app::call_command(*tc.core, "add_bookmark", args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_NE(r.error().find("invalid args"), std::string::npos) << r.error();
    }
    // The id must be a JSON number; the text "1" is not converted.
    EXPECT_FALSE(app::call_command(*tc.core, "delete_bookmark", {{"id", "1"}}));
}

TEST(Bookmarks, DeleteIsIdempotentAndBookRowTakesItsBookmarks) {
    test::TestCore tc;
    add_book(*tc.core, k_id);
    auto b = test::call_ok(*tc.core, "add_bookmark", {{"bookId", k_id}, {"position", "c:0:0"}, {"label", "x"}});
    test::call_ok(*tc.core, "add_bookmark", {{"bookId", k_id}, {"position", "c:2:0"}, {"label", "y"}});
    EXPECT_EQ(test::call_ok(*tc.core, "delete_bookmark", {{"id", b["id"].get<std::int64_t>()}}), nullptr);
    EXPECT_EQ(test::call_ok(*tc.core, "delete_bookmark", {{"id", b["id"].get<std::int64_t>()}}), nullptr);
    EXPECT_EQ(test::call_ok(*tc.core, "list_bookmarks", {{"bookId", k_id}}).size(), 1u);
    // One bookmark is still listed here. The book goes by plain SQL, so no remove command has a
    // chance to clear it up.
    tc.core->with_db([](core::Database& db) { db.exec("DELETE FROM books"); });
    EXPECT_TRUE(test::call_ok(*tc.core, "list_bookmarks", {{"bookId", k_id}}).empty());
}

TEST(Bookmarks, UnreadableRowFailsTheList) {
    test::TestCore tc;
    add_book(*tc.core, k_id);
    // The text in created_at can't be read as a time. The whole list fails then, rather than
    // leaving the row out.
    tc.core->with_db([](core::Database& db) {
        db.exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('0123456789abcdef', 'p', 'l', 'soon')");
    });
    EXPECT_FALSE(app::call_command(*tc.core, "list_bookmarks", {{"bookId", k_id}}));
}
