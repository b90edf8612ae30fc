/*
 * Runs the collection commands through the dispatcher against a library database and checks the
 * answer, the error text, the rows left in the tables and the change event. The fixture seeds its
 * data with plain SQL, calls commands by name with JSON arguments and reads tables back as JSON
 * arrays. A table of cases takes the writing commands one call at a time; the other tests hold the
 * count and covers of each listed collection against the books it should show. Smart collections
 * find their books by stored rules, manual ones by membership rows. Private books are seen or not
 * by a lock kept outside the library, which the fixture closes before and after use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/errors.h"
#include "core/core.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;

namespace {

// Stored as it stands in the `smart` column and read back as a string, so the escaped copy in
// k_seed_collections has to change together with it, down to key order and spacing.
constexpr const char* k_tag_x = R"({"match":"all","rules":[{"field":"tag","op":"is","value":"x"}]})";

// Three books a, b, c; collection 1 "Manual" holding a; collection 2 "Smart" (tag x) with a
// membership row of b left from when it was manual.
struct CollectionLibrary : test::TestCore {
    // Listens from the start. Seeding uses SQL and not commands, so a single command afterwards
    // gives a count of exactly one.
    test::EventCounter changed{"library://changed"};
    explicit CollectionLibrary(bool seed = true) {
        // The lock is set by a free function that takes no library, so building a new library
        // would not close it by itself.
        set_secret_unlocked(false);
        if (!seed) return;
        for (auto id : {"a", "b", "c"}) add(id);
        exec("INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES (1, 'Manual', 1, NULL, 0, 1), "
             "(2, 'Smart', 2, ?1, 0, 1)",
             k_tag_x);
        exec("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'a', 10), (2, 'b', 10)");
    }
    // Some tests end with the lock open, for instance after a last pass with `unlocked` true.
    // Closing it here also covers a test that an ASSERT ended early.
    ~CollectionLibrary() { set_secret_unlocked(false); }

    // An empty title becomes "Title " and the id, so sorting by title gives the order of the ids.
    void add(const std::string& id, const std::string& title = "", std::int64_t added = 1) {
        test::insert_book(*core, {.id = id,
                                  .path = "/lib/" + id + ".epub",
                                  .title = title.empty() ? "Title " + id : title,
                                  .added_at = added});
    }
    // Values are bound to the numbered parameters, which lets rule text full of quotes go in
    // without escaping.
    template <class... T>
    void exec(const std::string& sql, const T&... v) {
        test::exec(*core, sql, v...);
    }
    // With this row present a patch that sets `secret` succeeds; without it the same patch is
    // refused.
    void set_password() { exec("INSERT INTO settings (key, value) VALUES ('lib.secretHash', '$argon2id$stub')"); }
    json rows(const std::string& sql) { return test::query_rows(*core, sql); }
    // Each row is an array in column order, and `smart` is the stored text, not parsed JSON. The
    // order by id puts a newly created collection at index 2, after the two seeded ones.
    json collections() { return rows("SELECT id, name, sort, smart, secret FROM collections ORDER BY id"); }
    json members() { return rows("SELECT collection_id, book_id FROM collection_books ORDER BY collection_id, book_id"); }
    // Going by name and JSON brings argument parsing into the tests, so errors such as "invalid
    // args `id`" are covered as well.
    app::CommandResult call(const char* name, const json& args) { return app::call_command(*core, name, args); }
    json listed() { return app::answer_value(*call("lib_collections", json::object())); }
    // The order by title lets expected ids be written alphabetically, whatever the times at which
    // the books were added.
    std::vector<std::string> lib_list_ids(std::int64_t collection) {
        auto r = call("lib_list", {{"q", {{"collectionId", collection}, {"sort", "title"}}}});
        std::vector<std::string> out;
        for (const auto& b : app::answer_value(*r)) out.push_back(b["id"]);
        return out;
    }
};

// Columns are id, name, sort, smart and secret; the last is 0 or 1 because SQLite has no boolean
// type.
const json k_seed_collections = json::parse(
    R"([[1,"Manual",1,null,0],[2,"Smart",2,"{\"match\":\"all\",\"rules\":[{\"field\":\"tag\",\"op\":\"is\",\"value\":\"x\"}]}",0]])");
const json k_seed_members = json::parse(R"([[1,"a"],[2,"b"]])");

}  // namespace

TEST(Collections, CommandsChangeWhatTheySayAndKeepWhatFailedStepsWrote) {
    struct Case {
        const char* what;
        // Whether a password hash is stored before the call.
        bool password;
        const char* command;
        json args;
        json result;       // the answer on success
        // Empty means that the call has to succeed.
        std::string error;  // a part of the error text on failure
        json collections;  // after the call: null as seeded, one row replacing its own, or all rows;
                           // for a create, the new row's [name, smart]
        json members;      // after the call; null: as seeded
    };
    // The expected texts come from localize_error too, so the cases hold whatever wording it
    // returns.
    const std::string empty_name = app::localize_error("empty name");
    const std::string need_password = app::localize_error("set a password first");
    // This null means "unchanged" in the last two columns of a case. Inside a patch null is a real
    // value: {"smart": null} clears the rules, while a missing `name` leaves the name alone.
    const json seeded = nullptr;
    // Reordering [2, 1, 7, 2] turns each place, counted from 0, into a sort: 1 gets 1, 7 matches
    // no row, and 2 ends at 3 rather than 0. Adding [a, b, b] answers 1, since a is a member
    // already and the second b repeats the first. Steps are not undone together: with [b, nope, c]
    // the row of b stays and c is not reached, and the name "Kept" stays although the same patch
    // then fails on `secret`.
    const Case cases[] = {
        {"create with a trimmed name, a doubled book and the next sort", false, "lib_collection_create",
         {{"name", "  Summer  "}, {"bookIds", json::array({"b", "b", "c"})}}, 3, "", json::array({"Summer", nullptr}),
         json::parse(R"([[1,"a"],[2,"b"],[3,"b"],[3,"c"]])")},
        {"create with a blank name", false, "lib_collection_create", {{"name", " \t "}}, nullptr, empty_name, seeded, seeded},
        {"create smart without rules stores the defaults", false, "lib_collection_create",
         {{"name", "Any"}, {"smart", {{"match", "any"}, {"other", 1}}}, {"bookIds", nullptr}}, 3, "",
         json::array({"Any", R"({"match":"any","rules":[]})"}), seeded},
        {"rename", false, "lib_collection_update", {{"id", 1}, {"patch", {{"name", " Renamed "}}}}, nullptr, "",
         json::parse(R"([1,"Renamed",1,null,0])"), seeded},
        {"a blank new name keeps the old one", false, "lib_collection_update", {{"id", 1}, {"patch", {{"name", "  "}}}},
         nullptr, "", seeded, seeded},
        {"smart to manual keeps the old members", false, "lib_collection_update",
         {{"id", 2}, {"patch", {{"smart", nullptr}}}}, nullptr, "", json::parse(R"([2,"Smart",2,null,0])"), seeded},
        {"manual to smart, positional rules", false, "lib_collection_update",
         {{"id", 1}, {"patch", {{"smart", json::array({"any", json::array({json::array({"title", "contains", "b"})})})}}}}, nullptr, "",
         json::parse(R"([1,"Manual",1,"{\"match\":\"any\",\"rules\":[{\"field\":\"title\",\"op\":\"contains\",\"value\":\"b\"}]}",0])"),
         seeded},
        {"private without a password renames first, then refuses", false, "lib_collection_update",
         {{"id", 1}, {"patch", {{"name", "Kept"}, {"secret", true}}}}, nullptr, need_password,
         json::parse(R"([1,"Kept",1,null,0])"), seeded},
        {"private with a password", true, "lib_collection_update", {{"id", 1}, {"patch", {{"secret", true}}}}, nullptr,
         "", json::parse(R"([1,"Manual",1,null,1])"), seeded},
        {"the positional patch names all three", false, "lib_collection_update",
         {{"id", 2}, {"patch", json::array({"Plain", nullptr, false})}}, nullptr, "", json::parse(R"([2,"Plain",2,null,0])"), seeded},
        {"a short positional patch is refused", false, "lib_collection_update", {{"id", 2}, {"patch", json::array({"Plain", nullptr})}},
         nullptr, "invalid args `patch`", seeded, seeded},
        {"a patch name of the wrong type is refused", false, "lib_collection_update",
         {{"id", 1}, {"patch", {{"name", 5}}}}, nullptr, "invalid args `patch`", seeded, seeded},
        {"update of a missing collection succeeds", false, "lib_collection_update",
         {{"id", 99}, {"patch", {{"name", "x"}}}}, nullptr, "", seeded, seeded},
        {"add counts only new members", false, "lib_collection_add", {{"id", 1}, {"bookIds", json::array({"a", "b", "b"})}}, 1, "",
         seeded, json::parse(R"([[1,"a"],[1,"b"],[2,"b"]])")},
        {"add stops at an unknown book and keeps the ones before", false, "lib_collection_add",
         {{"id", 1}, {"bookIds", json::array({"b", "nope", "c"})}}, nullptr, "FOREIGN KEY constraint failed", seeded,
         json::parse(R"([[1,"a"],[1,"b"],[2,"b"]])")},
        {"add to an unknown collection inserts nothing", false, "lib_collection_add", {{"id", 99}, {"bookIds", json::array({"a"})}},
         nullptr, "FOREIGN KEY constraint failed", seeded, seeded},
        {"add nothing", false, "lib_collection_add", {{"id", 99}, {"bookIds", json::array()}}, 0, "", seeded, seeded},
        {"add with a fractional id", false, "lib_collection_add", {{"id", 1.5}, {"bookIds", json::array({"b"})}}, nullptr,
         "invalid args `id`", seeded, seeded},
        {"remove, unknown ids ignored", false, "lib_collection_remove", {{"id", 1}, {"bookIds", json::array({"zz", "a"})}}, nullptr, "",
         seeded, json::parse(R"([[2,"b"]])")},
        {"reorder, a repeated id takes its later place", false, "lib_collection_reorder", {{"ids", json::array({2, 1, 7, 2})}}, nullptr,
         "", json::parse(R"([[1,"Manual",1,null,0],[2,"Smart",3,)" + json(std::string(k_tag_x)).dump() + R"(,0]])"), seeded},
        {"reorder with a text id", false, "lib_collection_reorder", {{"ids", json::array({2, "1"})}}, nullptr, "invalid args `ids`",
         seeded, seeded},
        {"delete with members keeps the books", false, "lib_collection_delete", {{"id", 1}}, nullptr, "",
         json::array({k_seed_collections[1]}), json::parse(R"([[2,"b"]])")},
        {"delete a missing collection", false, "lib_collection_delete", {{"id", 42}}, nullptr, "", seeded, seeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new library for each case keeps one command's writes out of the next and makes the id
        // of a created collection 3 each time.
        CollectionLibrary lib;
        if (c.password) lib.set_password();
        auto r = lib.call(c.command, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // Commands with nothing to return answer null, written as nullptr in the cases.
            EXPECT_EQ(json::parse(app::answer_text(*r)), c.result);
            // Success sends one event even if no row changed, as when deleting the missing
            // collection 42.
            EXPECT_EQ(lib.changed.count(), 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            // A refused call sends no event, even where a step before the failure has already
            // written.
            EXPECT_EQ(lib.changed.count(), 0);
        }
        // A create that fails does not count as created: it must leave the seeded rows as they
        // were and is compared like the other cases.
        const bool created = std::string(c.command) == "lib_collection_create" && c.error.empty();
        json want_collections = k_seed_collections;
        if (!created && c.collections.is_array()) {
            // The first element tells a list of rows from a single row. `empty()` has to come
            // first, because reading [0] of a constant empty array is undefined. A single row such
            // as [1,"Renamed",1,null,0] replaces the seeded row with the same id.
            if (c.collections.empty() || c.collections[0].is_array()) want_collections = c.collections;
            else
                for (auto& row : want_collections)
                    if (row[0] == c.collections[0]) row = c.collections;
        }
        auto got = lib.collections();
        // The new row is checked by itself and then erased, so the comparison below still proves
        // that both seeded rows are untouched.
        if (created) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[2], json::array({3, c.collections[0], 3, c.collections[1], 0}));  // last, never private
            got.erase(2);
        }
        EXPECT_EQ(got, want_collections);
        EXPECT_EQ(lib.members(), c.members.is_null() ? k_seed_members : c.members);
        // No case may remove a book, not even by deleting a collection that holds it.
        EXPECT_EQ(lib.rows("SELECT COUNT(*) FROM books"), json::parse("[[3]]"));
    }
}

TEST(Collections, ListCountsVisibleMembersAndHidesPrivateCollectionsWhileLocked) {
    CollectionLibrary lib(false);
    // a and b plain; c trashed; d hidden; e a private book; f in a private collection.
    const std::pair<const char*, int> books[] = {{"a", 1}, {"b", 2}, {"c", 5}, {"d", 6}, {"e", 3}, {"f", 4}};
    // The numbers are the times the books were added. They order the covers of smart collections,
    // newest first; covers of manual ones follow the time of membership.
    for (auto [id, added] : books) lib.add(id, "", added);
    lib.exec("UPDATE books SET deleted_at = 9 WHERE id = 'c'");
    lib.exec("UPDATE books SET hidden = 1 WHERE id = 'd'");
    lib.exec("UPDATE books SET secret = 1 WHERE id = 'e'");
    // Book a carries 'X' and the others 'x': a tag rule ignores case, or a would be missing from
    // Tagged.
    lib.exec("INSERT INTO book_tags (book_id, tag) VALUES ('a', 'X'), ('b', 'x'), ('c', 'x'), ('e', 'x'), ('f', 'x')");
    // Rules that do not parse make Broken behave as a manual collection, with its member b. Rules
    // without a list are given an empty one, which matches no book even under "any".
    lib.exec(
        "INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES "
        "(1, 'Manual', 5, NULL, 0, 1), (2, 'Tagged', 5, ?1, 0, 1), (3, 'Private', 1, NULL, 1, 1), "
        "(4, 'Broken', 9, '{not json', 0, 1), (5, 'Empty rules', 9, '{\"match\":\"any\"}', 0, 1)",
        k_tag_x);
    // Membership times run in a different order from the added times, so the two ways of choosing
    // covers can be told apart. The row of c in collection 2 must have no effect, as its books
    // come from the rules.
    lib.exec(
        "INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'a', 30), (1, 'b', 20), "
        "(1, 'c', 40), (1, 'd', 50), (1, 'e', 10), (1, 'f', 60), (3, 'f', 1), (4, 'b', 1), (2, 'c', 1)");

    const json rules = json::parse(k_tag_x);
    const json empty_rules = json::parse(R"({"match":"any","rules":[]})");
    auto info = [](int id, const char* name, int sort, json smart, bool secret, json covers, int count) {
        return json{{"id", id},         {"name", name},     {"sort", sort},      {"smart", std::move(smart)},
                    {"secret", secret}, {"count", count}, {"coverIds", std::move(covers)}};
    };
    // With the lock closed, Manual loses c, d, e and f of its six members, leaving a (30) and b
    // (20). Collections come by sort, and here those with equal sorts come by id.
    EXPECT_EQ(lib.listed(), json::array({
                                info(1, "Manual", 5, nullptr, false, {"a", "b"}, 2),
                                info(2, "Tagged", 5, rules, false, {"b", "a"}, 2),
                                info(4, "Broken", 9, nullptr, false, json::array({"b"}), 1),
                                info(5, "Empty rules", 9, empty_rules, false, json::array(), 0),
                            }));
    // The library view of a smart collection lists exactly what its rules match.
    EXPECT_EQ(lib.lib_list_ids(2), (std::vector<std::string>{"a", "b"}));

    set_secret_unlocked(true);
    // With the lock open, e and f return while the trashed c and the hidden d stay out. Manual
    // counts four: f (60), a (30), b (20) and e (10). Covers stop at three, so e is counted but
    // not shown. Private comes first by its sort of 1.
    EXPECT_EQ(lib.listed(), json::array({
                                info(3, "Private", 1, nullptr, true, json::array({"f"}), 1),
                                info(1, "Manual", 5, nullptr, false, {"f", "a", "b"}, 4),
                                info(2, "Tagged", 5, rules, false, {"f", "e", "b"}, 4),
                                info(4, "Broken", 9, nullptr, false, json::array({"b"}), 1),
                                info(5, "Empty rules", 9, empty_rules, false, json::array(), 0),
                            }));
    EXPECT_EQ(lib.lib_list_ids(2), (std::vector<std::string>{"a", "b", "e", "f"}));
    // Listing writes nothing, and neither the seeding nor the change of lock sends the event.
    EXPECT_EQ(lib.changed.count(), 0);
}

TEST(Collections, ClearingRulesBringsBackTheManualMembers) {
    CollectionLibrary lib;
    lib.exec("INSERT INTO book_tags (book_id, tag) VALUES ('c', 'x')");
    // The -1 tells a collection that is not listed from one listed with no books.
    auto count_of = [&](int id) {
        for (const auto& c : lib.listed())
            if (c["id"] == id) return c["count"].get<int>();
        return -1;
    };
    EXPECT_EQ(count_of(2), 1);  // c, by its tag
    EXPECT_EQ(lib.lib_list_ids(2), (std::vector<std::string>{"c"}));
    // The row of b stayed in the table while the rules were in force, so clearing them is enough
    // to make it count again.
    ASSERT_TRUE(lib.call("lib_collection_update", {{"id", 2}, {"patch", {{"smart", nullptr}}}}));
    EXPECT_EQ(count_of(2), 1);  // b, its old member
    EXPECT_EQ(lib.lib_list_ids(2), (std::vector<std::string>{"b"}));
    // Books given to a new smart collection are kept but do not count while it has rules.
    auto id = lib.call("lib_collection_create",
                       {{"name", "S"}, {"smart", json::parse(k_tag_x)}, {"bookIds", json::array({"a"})}});
    ASSERT_TRUE(id);
    // The one book counted is c, which has the tag, and not a, which was given at creation.
    EXPECT_EQ(count_of(3), 1);
    EXPECT_EQ(lib.lib_list_ids(3), (std::vector<std::string>{"c"}));
    EXPECT_EQ(lib.rows("SELECT book_id FROM collection_books WHERE collection_id = 3"), json::parse(R"([["a"]])"));
}

TEST(Collections, SmartCollectionsCountAndShowWhatTheirListsHold) {
    // Enough books for the rules to be matched in parts; every set of rules is tried on each book.
    CollectionLibrary lib(false);
    constexpr int k_books = 24000;
    lib.core->with_db([&](core::Database& db) {
        // One transaction for all the rows; otherwise SQLite would commit each insert separately,
        // which is slow for 24,000 books.
        db.exec("BEGIN");
        // 7919 shares no factor with 24,000, so the added times are 0 to 23,999 in mixed order
        // without ties: book 1 gets 7,919 and book 4 gets 31,676 - 24,000 = 7,676. Without ties
        // the newest three are never in doubt. Ratings run from 0 to 4, and private and hidden
        // books are scattered among the rest.
        for (int i = 0; i < k_books; ++i)
            test::insert_book(db, {.id = "b" + std::to_string(i), .path = "/lib/" + std::to_string(i) + ".epub",
                                   .title = "Title " + std::to_string(i), .added_at = (i * 7919) % k_books,
                                   .rating = i % 5, .secret = i % 97 == 0, .hidden = i % 1000 == 1});
        db.exec("INSERT INTO book_tags (book_id, tag) SELECT id, 'x' FROM books WHERE rowid % 3 = 0");
        db.exec("COMMIT");
    });
    // The last set matches nothing, since titles are "Title " and a number; it covers a count of 0
    // with no covers.
    const char* rules[] = {
        k_tag_x,
        R"({"match":"all","rules":[{"field":"rating","op":"gte","value":"3"}]})",
        R"({"match":"any","rules":[{"field":"rating","op":"lte","value":"0"},{"field":"title","op":"contains","value":"77"}]})",
        R"({"match":"all","rules":[{"field":"title","op":"contains","value":"no such title"}]})",
    };
    // ?1 serves as both id and sort, so the sorts are distinct and follow the order of the array.
    for (std::size_t k = 0; k < std::size(rules); ++k)
        lib.exec("INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES (?1, 'S', ?1, ?2, 0, 1)",
                 static_cast<std::int64_t>(k + 1), rules[k]);
    // Both states are tried because the 248 private books, numbers 0, 97, 194 and so on, have to
    // enter or leave the count and the list together.
    for (bool unlocked : {false, true}) {
        set_secret_unlocked(unlocked);
        const json listed = lib.listed();
        ASSERT_EQ(listed.size(), std::size(rules));
        for (const auto& c : listed) {
            SCOPED_TRACE(c.dump());
            // No sort is given, so the books come in the library's default order, and the covers
            // must be the first three of it.
            const json books = app::answer_value(*lib.call("lib_list", {{"q", {{"collectionId", c["id"]}}}}));
            json first = json::array();
            for (std::size_t i = 0; i < books.size() && i < 3; ++i) first.push_back(books[i]["id"]);
            // The expected count is not written out but taken from the other command, so a change
            // to what one of them shows has to be made in both.
            EXPECT_EQ(c["count"], books.size());
            EXPECT_EQ(c["coverIds"], first);
        }
    }
}
