#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "app/errors.h"
#include "library/covers.h"
#include "core/core.h"
#include "library/organize/edits.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;

namespace {

// Rows written through add and exec go straight to the database and raise no event, so the counter
// shows only what the commands did.
struct EditLibrary : test::TestCore {
    test::EventCounter changed{"library://changed"};
    EditLibrary() { set_secret_unlocked(false); }
    ~EditLibrary() { set_secret_unlocked(false); }

    // The format sets both the file extension and the stored format.
    void add(const std::string& id, const std::string& format = "epub") {
        test::insert_book(*core,
                          {.id = id, .path = "/p/" + id + "." + format, .title = "Title " + id, .format = format});
    }
    template <class... T>
    void exec(const std::string& sql, const T&... v) {
        test::exec(*core, sql, v...);
    }
    json rows(const std::string& sql) { return test::query_rows(*core, sql); }
    // Sorted so that results can be compared as whole arrays. Capitals come before small letters:
    // "Word", "sci fi", "word".
    json tags() { return rows("SELECT book_id, tag FROM book_tags ORDER BY book_id, tag"); }
    app::CommandResult call(const char* name, const json& args) { return app::call_command(*core, name, args); }
    // Makes every update of one book's row fail, as a disk or constraint failure would.
    void break_updates_of(const std::string& id) {
        // The id is joined into the text because a SQLite trigger cannot hold bound parameters.
        // ABORT undoes only the failing statement, so undoing earlier updates in the same call is
        // left to the command's own transaction.
        exec("CREATE TRIGGER fail_update BEFORE UPDATE ON books WHEN OLD.id = '" + id +
             "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    }
};

}  // namespace

// White space, including the Unicode kinds, is trimmed at the ends and shrunk to one space inside.
// Only the first run of "#" at the start goes, so "# #word" keeps its second one and "in#side"
// stays whole. Letter case is kept, and a text with nothing left becomes empty.
TEST(Tags, Normalize) {
    const std::pair<const char*, const char*> cases[] = {
        {"  #two  words ", "two words"},
        {"###", ""},
        {" \t\u3000 ", ""},
        {"# word", "word"},
        {"in#side", "in#side"},
        {"a\tb\u3000c", "a b c"},
        {"# #word", "#word"},
        {"\u00A0##Sci\u2003Fi\u205F", "Sci Fi"},
        {"Word", "Word"},
        {"한국 소설", "한국 소설"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(normalize_tag(in), want) << in;
}

TEST(Tags, AddAndRemoveInBulk) {
    EditLibrary lib;
    for (auto id : {"a", "b", "c"}) lib.add(id);
    lib.exec("INSERT INTO book_tags (book_id, tag) VALUES ('a', 'word'), ('c', 'old')");
    struct Case {
        json ids, add, remove, want;
    };
    // The cases run in order on the same rows, so each expected result builds on the one before
    // it. Moving or removing a case changes what the later ones should see.
    const Case cases[] = {
        // the capitalised word is a second tag; blanks and "#" runs add nothing
        {{"a", "b"}, {" #Word ", "###", "  ", "sci  fi"}, json::array(),
         json::parse(R"([["a","Word"],["a","sci fi"],["a","word"],["b","Word"],["b","sci fi"],["c","old"]])")},
        // removal texts are taken as stored: a doubled space or a "#" removes nothing
        {{"a", "b"}, json::array(), {"sci  fi", "#Word"},
         json::parse(R"([["a","Word"],["a","sci fi"],["a","word"],["b","Word"],["b","sci fi"],["c","old"]])")},
        // removals run after additions, so a tag in both is gone
        {{"a", "b", "c"}, {"old"}, {"sci fi", "old", "Word"}, json::parse(R"([["a","word"]])")},
        {json::array(), {"x"}, {"word"}, json::parse(R"([["a","word"]])")},
    };
    for (const auto& c : cases) {
        const int before = lib.changed.count();
        auto r = lib.call("lib_set_tags", {{"bookIds", c.ids}, {"add", c.add}, {"remove", c.remove}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(lib.tags(), c.want) << c.add.dump() << c.remove.dump();
        // One event per call, also for the second case, which alters nothing, and the last one,
        // which names no books.
        EXPECT_EQ(lib.changed.count(), before + 1);
    }
}

// The unknown id comes after a valid one, so whatever was already done for "a" has to be rolled
// back when the foreign key fails. The removal of "keep" must not survive either.
TEST(Tags, UnknownBookChangesNothing) {
    EditLibrary lib;
    lib.add("a");
    lib.exec("INSERT INTO book_tags (book_id, tag) VALUES ('a', 'keep')");
    auto r = lib.call("lib_set_tags", {{"bookIds", {"a", "ghost"}}, {"add", {"new"}}, {"remove", {"keep"}}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
    EXPECT_EQ(lib.tags(), json::parse(R"([["a","keep"]])"));
    EXPECT_EQ(lib.changed.count(), 0);
    // removals alone on an unknown id succeed
    auto ok = lib.call("lib_set_tags", {{"bookIds", {"ghost"}}, {"add", json::array()}, {"remove", {"keep"}}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(lib.tags(), json::parse(R"([["a","keep"]])"));
}

TEST(Tags, ArgumentErrors) {
    EditLibrary lib;
    lib.add("a");
    // In turn: no remove list, a number among the tags, a plain string instead of the id list, and
    // no arguments at all.
    const json bad[] = {
        {{"bookIds", {"a"}}, {"add", {"x"}}},
        {{"bookIds", {"a"}}, {"add", {1}}, {"remove", json::array()}},
        {{"bookIds", "a"}, {"add", {"x"}}, {"remove", json::array()}},
        json::object(),
    };
    for (const auto& args : bad) {
        auto r = lib.call("lib_set_tags", args);
        EXPECT_FALSE(r) << args.dump();
    }
    EXPECT_EQ(lib.tags(), json::array());
    EXPECT_EQ(lib.changed.count(), 0);
}

TEST(Tags, AllTagsCountsVisibleBooks) {
    EditLibrary lib;
    auto empty = lib.call("lib_all_tags", json::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, json::array());
    for (auto id : {"a", "b", "c", "trashed", "hidden", "secret", "incoll"}) lib.add(id);
    lib.exec("UPDATE books SET deleted_at = 5 WHERE id = 'trashed'");
    lib.exec("UPDATE books SET hidden = 1 WHERE id = 'hidden'");
    lib.exec("UPDATE books SET secret = 1 WHERE id = 'secret'");
    // The book "incoll" is not secret itself; belonging to a secret collection is enough to hide
    // its tags while the lock is closed.
    lib.exec("INSERT INTO collections (id, name, secret, created_at) VALUES (1, 'private', 1, 1)");
    lib.exec("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'incoll', 1)");
    lib.exec("INSERT INTO book_tags (book_id, tag) VALUES ('a', 'b'), ('b', 'b'), ('a', 'Z'), ('c', 'a'), "
             "('trashed', 'bin'), ('hidden', 'bin'), ('secret', 'mine'), ('incoll', 'mine'), ('secret', 'a')");
    auto locked = lib.call("lib_all_tags", json::object());
    ASSERT_TRUE(locked) << locked.error();
    // Tags are sorted by falling count, then by bytes, which puts "Z" before "a". Comparing the
    // dumped text also checks the order of the keys.
    EXPECT_EQ(locked->dump(), R"([{"tag":"b","count":2},{"tag":"Z","count":1},{"tag":"a","count":1}])");
    set_secret_unlocked(true);
    auto open = lib.call("lib_all_tags", json::object());
    // The secret book raises "a" from 1 to 2 and shares "mine" with the book in the private
    // collection. The tag "bin" stays absent, because unlocking does not bring back deleted or
    // hidden books.
    EXPECT_EQ(open->dump(), R"([{"tag":"a","count":2},{"tag":"b","count":2},{"tag":"mine","count":2},{"tag":"Z","count":1}])");
    EXPECT_EQ(lib.changed.count(), 0);
}

TEST(Ratings, ClampedAndRefused) {
    EditLibrary lib;
    for (auto id : {"a", "b"}) lib.add(id);
    // Whole numbers are clamped to 0 through 5, so 9 is stored as 5 and -3 as 0. The last pair
    // leaves a rating of 1, which the refused calls below must not disturb.
    const std::pair<json, std::int64_t> cases[] = {{3, 3}, {9, 5}, {-3, 0}, {5, 5}, {0, 0}, {1, 1}};
    for (const auto& [rating, want] : cases) {
        auto r = lib.call("lib_set_rating", {{"bookIds", {"a", "b", "ghost"}}, {"rating", rating}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(lib.rows("SELECT rating FROM books ORDER BY id"), json({{want}, {want}})) << rating;
    }
    EXPECT_EQ(lib.changed.count(), 6);
    // A fraction, a numeric string, null and a boolean are refused rather than converted.
    for (const json& rating : {json(2.5), json("3"), json(nullptr), json(true)}) {
        EXPECT_FALSE(lib.call("lib_set_rating", {{"bookIds", {"a"}}, {"rating", rating}})) << rating;
    }
    EXPECT_FALSE(lib.call("lib_set_rating", {{"bookIds", {"a"}}}));
    EXPECT_EQ(lib.rows("SELECT rating FROM books ORDER BY id"), json({{1}, {1}}));
    EXPECT_EQ(lib.changed.count(), 6);
}

// The trigger stops the update of "b", which follows "a" in each list, so a command that kept its
// partial work would leave "a" changed.
TEST(Ratings, FailureLeavesEveryBookAsItWas) {
    EditLibrary lib;
    for (auto id : {"a", "b", "c"}) lib.add(id);
    // Gives "a" some progress to lose; without it a half-done reset would look the same as an
    // untouched row.
    lib.exec("UPDATE books SET progress = 0.5 WHERE id = 'a'");
    lib.break_updates_of("b");
    for (const auto& [name, args] : std::initializer_list<std::pair<const char*, json>>{
             {"lib_set_rating", {{"bookIds", {"a", "b", "c"}}, {"rating", 4}}},
             {"lib_set_shelf", {{"bookIds", {"a", "b", "c"}}, {"shelf", "pdf"}}},
             {"lib_set_flag_many", {{"bookIds", {"a", "b", "c"}}, {"flag", "favorite"}, {"value", true}}},
             {"lib_reset_progress", {{"bookIds", {"a", "b", "c"}}}},
             {"lib_restore_progress", {{"states", {{{"id", "a"}, {"progress", 1}, {"finished", true}},
                                                   {{"id", "b"}, {"progress", 1}, {"finished", true}}}}}},
         }) {
        auto r = lib.call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find("disk says no"), std::string::npos) << r.error();
        EXPECT_EQ(lib.rows("SELECT rating, shelf, favorite, progress, finished FROM books ORDER BY id"),
                  json({{0, nullptr, 0, 0.5, 0}, {0, nullptr, 0, 0.0, 0}, {0, nullptr, 0, 0.0, 0}}))
            << name;
    }
    EXPECT_EQ(lib.changed.count(), 0);
}

// A name outside the three, a different letter case, null and a missing key all clear the shelf
// instead of failing.
TEST(Shelves, OnlyTheThreeNamesAreKept) {
    EditLibrary lib;
    lib.add("a", "pdf");
    // The cases share one row. "Comic", null and the missing key each follow a case that stored a
    // name, so they have to clear a real value.
    const std::pair<json, json> cases[] = {
        {{{"shelf", "text"}}, "text"},  {{{"shelf", "comic"}}, "comic"}, {{{"shelf", "Comic"}}, nullptr},
        {{{"shelf", "pdf"}}, "pdf"},    {{{"shelf", nullptr}}, nullptr}, {{{"shelf", "pdf"}}, "pdf"},
        {json::object(), nullptr},      {{{"shelf", "audio"}}, nullptr},
    };
    for (const auto& [extra, want] : cases) {
        json args = extra;
        args["bookIds"] = {"a"};
        auto r = lib.call("lib_set_shelf", args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(lib.rows("SELECT shelf FROM books"), json({{want}})) << args.dump();
    }
    EXPECT_EQ(lib.changed.count(), 8);
    // A shelf of the wrong type is an error, unlike an unknown name, and the list of books is
    // required.
    EXPECT_FALSE(lib.call("lib_set_shelf", {{"bookIds", {"a"}}, {"shelf", 1}}));
    EXPECT_FALSE(lib.call("lib_set_shelf", {{"shelf", "pdf"}}));
    EXPECT_EQ(lib.changed.count(), 8);
}

TEST(Flags, FavoriteAndFinished) {
    EditLibrary lib;
    for (auto id : {"a", "b"}) lib.add(id);
    // The old finish time of 7 on an unfinished book shows that the favorite flag leaves it alone
    // and that setting finished replaces it.
    lib.exec("UPDATE books SET finished_at = 7, progress = 0.3, position = 'p' WHERE id = 'a'");
    // ASSERT_TRUE needs a function that returns nothing. On failure it leaves only this lambda,
    // and the test carries on.
    auto set = [&](const char* flag, bool value) {
        auto r = lib.call("lib_set_flag_many", {{"bookIds", {"a", "b", "ghost"}}, {"flag", flag}, {"value", value}});
        ASSERT_TRUE(r) << r.error();
    };
    // The finish time comes from the clock, so the query asks only whether there is one. Progress
    // and position are included to show that no flag touches them.
    const char* q = "SELECT favorite, finished, finished_at IS NOT NULL, progress, position FROM books ORDER BY id";
    set("favorite", true);
    EXPECT_EQ(lib.rows(q), json({{1, 0, 1, 0.3, "p"}, {1, 0, 0, 0.0, nullptr}}));
    set("favorite", false);
    EXPECT_EQ(lib.rows(q), json({{0, 0, 1, 0.3, "p"}, {0, 0, 0, 0.0, nullptr}}));
    set("finished", true);
    EXPECT_EQ(lib.rows(q), json({{0, 1, 1, 0.3, "p"}, {0, 1, 1, 0.0, nullptr}}));
    // The time is in milliseconds since 1970; a value in seconds would be about a thousand times
    // smaller. MIN covers both books, so the old 7 must be gone as well.
    EXPECT_GT(lib.rows("SELECT MIN(finished_at) FROM books")[0][0].get<std::int64_t>(), 1'600'000'000'000);
    set("finished", false);
    EXPECT_EQ(lib.rows(q), json({{0, 0, 0, 0.3, "p"}, {0, 0, 0, 0.0, nullptr}}));
    set("anything", true);  // any other name is the finished flag
    EXPECT_EQ(lib.rows(q), json({{0, 1, 1, 0.3, "p"}, {0, 1, 1, 0.0, nullptr}}));
    EXPECT_EQ(lib.changed.count(), 5);
    // The value must be a real boolean, not 1, and the flag must be present and a string, even
    // though its text is not checked.
    for (const json& args : {json{{"bookIds", {"a"}}, {"flag", "favorite"}, {"value", 1}},
                             json{{"bookIds", {"a"}}, {"flag", 3}, {"value", true}},
                             json{{"bookIds", {"a"}}, {"value", true}}})
        EXPECT_FALSE(lib.call("lib_set_flag_many", args)) << args.dump();
    auto none = lib.call("lib_set_flag_many", {{"bookIds", json::array()}, {"flag", "favorite"}, {"value", true}});
    ASSERT_TRUE(none);
    // An empty list of books still counts as a successful edit and sends the sixth event.
    EXPECT_EQ(lib.changed.count(), 6);
}

// The reset returns the old states, and that reply is exactly what the restore takes, so the
// caller needs to keep nothing else for an undo.
TEST(ReadingStateUndo, ResetThenRestoreGivesBackTheExactState) {
    EditLibrary lib;
    for (auto id : {"a", "b", "c"}) lib.add(id);
    // The position is itself JSON text, with quotes that must come back unchanged as a string.
    lib.exec("UPDATE books SET progress = 0.625, position = '{\"ch\":3}', finished = 1, finished_at = 1700000000123, "
             "last_opened = 1700000000456, favorite = 1, rating = 4 WHERE id = 'a'");
    lib.exec("UPDATE books SET progress = 0.1, last_opened = 99 WHERE id = 'b'");
    lib.exec("INSERT INTO reading_sessions (day, book_id, seconds, updated_at) VALUES ('2026-01-01', 'a', 60, 1)");
    const char* q = "SELECT id, progress, position, finished, finished_at, last_opened, favorite, rating FROM books ORDER BY id";
    const json before = lib.rows(q);

    // The reply follows the order of the request (a, c, b), not the order of the ids, and leaves
    // out the unknown one.
    auto reset = lib.call("lib_reset_progress", {{"bookIds", {"a", "ghost", "c", "b"}}});
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(reset->dump(),
              R"([{"id":"a","progress":0.625,"position":"{\"ch\":3}","finished":true,"finishedAt":1700000000123,)"
              R"("lastOpened":1700000000456},{"id":"c","progress":0.0,"position":null,"finished":false,)"
              R"("finishedAt":null,"lastOpened":null},{"id":"b","progress":0.1,"position":null,"finished":false,)"
              R"("finishedAt":null,"lastOpened":99}])");
    // Only the reading state is cleared; favorite, rating and the recorded reading time stay.
    EXPECT_EQ(lib.rows(q), json({{"a", 0.0, nullptr, 0, nullptr, nullptr, 1, 4},
                                 {"b", 0.0, nullptr, 0, nullptr, nullptr, 0, 0},
                                 {"c", 0.0, nullptr, 0, nullptr, nullptr, 0, 0}}));
    EXPECT_EQ(lib.rows("SELECT seconds FROM reading_sessions"), json({{60}}));

    // The interface hands the array back as it came, through JSON text.
    auto restore = lib.call("lib_restore_progress", {{"states", json::parse(reset->dump())}});
    ASSERT_TRUE(restore) << restore.error();
    EXPECT_TRUE(restore->is_null());
    // Compares whole rows, so fractions such as 0.1 and the 13-digit times must survive the trip
    // through text exactly.
    EXPECT_EQ(lib.rows(q), before);
    EXPECT_EQ(lib.changed.count(), 2);

    auto empty = lib.call("lib_reset_progress", {{"bookIds", {"ghost"}}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, json::array());
    EXPECT_EQ(lib.changed.count(), 3);
}

TEST(ReadingStateUndo, RestoreClampsAndDefaults) {
    EditLibrary lib;
    lib.add("a");
    // Gives the three optional fields values, so that leaving them out of a restored state can be
    // seen to set them to null.
    lib.exec("UPDATE books SET position = 'p', finished_at = 5, last_opened = 6 WHERE id = 'a'");
    // Progress is held between 0 and 1: -0.5 becomes 0, 1.7 becomes 1, and 0.25 passes as it is.
    const std::pair<double, double> cases[] = {{-0.5, 0}, {1.7, 1}, {0.25, 0.25}};
    for (auto [given, want] : cases) {
        auto r = lib.call("lib_restore_progress",
                          {{"states", {{{"id", "a"}, {"progress", given}, {"finished", true}},
                                       {{"id", "ghost"}, {"progress", 0.5}, {"finished", false}}}}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(lib.rows("SELECT progress, position, finished, finished_at, last_opened FROM books"),
                  json({{want, nullptr, 1, nullptr, nullptr}}));
    }
    EXPECT_TRUE(lib.call("lib_restore_progress", {{"states", json::array()}}));
    EXPECT_EQ(lib.changed.count(), 4);
    // The id, progress and finished fields are required; position and lastOpened may be left out
    // but not have the wrong type. In the list that ends with 7, the valid first entry must not be
    // applied either.
    const json bad[] = {
        {{"states", {{{"progress", 0.5}, {"finished", true}}}}},
        {{"states", {{{"id", "a"}, {"finished", true}}}}},
        {{"states", {{{"id", "a"}, {"progress", 0.5}}}}},
        {{"states", {{{"id", "a"}, {"progress", "0.5"}, {"finished", true}}}}},
        {{"states", {{{"id", "a"}, {"progress", 0.5}, {"finished", 1}}}}},
        {{"states", {{{"id", "a"}, {"progress", 0.5}, {"finished", true}, {"position", 3}}}}},
        {{"states", {{{"id", "a"}, {"progress", 0.5}, {"finished", true}, {"lastOpened", 1.5}}}}},
        {{"states", {{{"id", "a"}, {"progress", 0.5}, {"finished", true}}, 7}}},
        {{"states", "a"}},
        json::object(),
    };
    for (const auto& args : bad) EXPECT_FALSE(lib.call("lib_restore_progress", args)) << args.dump();
    // Still the value of the last good case; any refused entry that got through would have left
    // 0.5.
    EXPECT_EQ(lib.rows("SELECT progress FROM books"), json({{0.25}}));
    EXPECT_EQ(lib.changed.count(), 4);
    // a key given twice in the text the interface sends is refused too
    EXPECT_THROW(app::parse_command_args("lib_restore_progress",
                                         R"({"states":[{"id":"a","progress":1,"progress":0,"finished":true}]})"),
                 app::ArgError);
}

TEST(BookDetails, CollectionsTagsCoverAndUnknownIds) {
    EditLibrary lib;
    lib.add("a");
    lib.add("plain");
    // The book is deleted and also secret while the lock is closed, yet its details are returned:
    // this command does not filter by visibility.
    lib.exec("UPDATE books SET description = 'About a', meta_locked = 1, finished = 1, deleted_at = 9, secret = 1, "
             "rating = 3 WHERE id = 'a'");
    lib.exec("INSERT INTO collections (id, name, created_at) VALUES (4, 'one', 1), (9, 'two', 1)");
    lib.exec("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (4, 'a', 1), (9, 'a', 1)");
    lib.exec("INSERT INTO book_tags (book_id, tag) VALUES ('a', 'sci fi')");
    lib.exec("INSERT INTO reading_sessions (day, book_id, seconds, updated_at) VALUES ('2026-01-01', 'a', 60, 1), "
             "('2025-03-02', 'a', 30, 1), ('2026-01-01', 'plain', 5, 1)");
    // No column is set for the cover. A picture placed at this path is what makes customCover
    // true, and its folder has to be created first.
    const auto cover = library::custom_cover_path(lib.core->folders().data, "a");
    std::filesystem::create_directories(cover.parent_path());
    test::write_file(cover, test::make_picture(4, 4, 3, ".jpg"));

    auto r = lib.call("lib_book_details", {{"id", "a"}});
    ASSERT_TRUE(r) << r.error();
    json keys = json::array();
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    // Compared as an array, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, json({"book", "description", "collections", "metaLocked", "finishedAt", "readSeconds", "customCover"}));
    EXPECT_EQ((*r)["book"]["id"], "a");
    EXPECT_EQ((*r)["book"]["tags"], json({"sci fi"}));
    EXPECT_EQ((*r)["book"]["rating"], 3);
    EXPECT_EQ((*r)["book"]["secret"], true);
    EXPECT_EQ((*r)["book"]["deletedAt"], 9);
    EXPECT_EQ((*r)["description"], "About a");
    // Collected into a set because the order of the collections is not part of the check.
    EXPECT_EQ(std::set<int>((*r)["collections"].begin(), (*r)["collections"].end()), (std::set<int>{4, 9}));
    EXPECT_EQ((*r)["metaLocked"], true);
    EXPECT_TRUE((*r)["finishedAt"].is_null());  // finished, but no time stored
    // Adds up the book's own days, 60 + 30, without the 5 seconds of the other book.
    EXPECT_EQ((*r)["readSeconds"], 90);
    EXPECT_EQ((*r)["customCover"], true);

    auto plain = lib.call("lib_book_details", {{"id", "plain"}});
    ASSERT_TRUE(plain) << plain.error();
    // Cut at the description key, so only the fields beside the book itself are compared, here
    // with their values for a book that has nothing set.
    EXPECT_EQ(plain->dump().substr(plain->dump().find("\"description\"")),
              R"("description":null,"collections":[],"metaLocked":false,"finishedAt":null,"readSeconds":5,"customCover":false})");

    for (const json& args : {json{{"id", "ghost"}}, json{{"id", ""}}}) {
        auto missing = lib.call("lib_book_details", args);
        ASSERT_FALSE(missing);
        // The expected text goes through the same translation, so the check does not depend on the
        // language in use.
        EXPECT_EQ(missing.error(), app::localize_error("book not found"));
    }
    EXPECT_FALSE(lib.call("lib_book_details", {{"id", 3}}));
    EXPECT_FALSE(lib.call("lib_book_details", json::object()));
    EXPECT_EQ(lib.changed.count(), 0);
}
