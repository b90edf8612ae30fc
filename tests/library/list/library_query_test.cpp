/*
 * Tests the library's book lists, private shelf, smart rules, series and folder tree through the
 * commands a caller would use, and in places through the functions beneath them. Small fixtures
 * write rows straight into a database, ask a command and compare ids or fields with values worked
 * out by hand. The larger tests build a second answer with PlainRead, a slow read of the same
 * database in plain SQL, and compare the two as text, byte for byte. The unlocked state of the
 * private shelf is set without naming a core, so it outlives a single library: each test that
 * unlocks it must set it before reading and lock it again at the end.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "library/list/books_list.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/visibility.h"
#include "core/schema.h"
#include "library/list/extras.h"
#include "library/list/folder_tree.h"
#include "library/list/library_query.h"
#include "library/list/series.h"
#include "library/collections/smart_rules.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/natural.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;

namespace {

// The shelf is locked on both construction and destruction because the flag is not part of this
// object: the first call clears what an earlier test left behind, the second keeps this test's
// state from leaking into the next. The locale is pinned to English since several tests compare
// error messages word for word.
struct Library : test::TestCore {
    Library() { set_secret_unlocked(false); }
    ~Library() { set_secret_unlocked(false); }
    test::LocaleScope locale{"en"};

    // Books of this library are added at 1000 unless told otherwise.
    void add(test::BookRow b) {
        b.added_at = b.added_at.value_or(1000);
        test::insert_book(*core, b);
    }
    void sql(const std::string& s) { test::exec(*core, s); }
    // Answers as values: list answers come back as written text, parsed here.
    app::CommandResult call(const char* name, const json& args = json::object()) {
        return test::call(*core, name, args);
    }
    // Wraps the query under the key "q", as lib_list takes it. A failed call is recorded as a test
    // failure and then gives an empty list, so a test expecting no books still fails when the
    // command itself went wrong.
    std::vector<std::string> ids(const json& q) {
        auto r = call("lib_list", {{"q", q}});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        std::vector<std::string> out;
        if (r)
            for (const auto& it : *r) out.push_back(it["id"].get<std::string>());
        return out;
    }
};

using Ids = std::vector<std::string>;

// The answers the lists must give, read the plain way: one statement gives the ids in order
// (natural order through a collation of the test's own), and each book's record and extras
// are read by key. `members` is the SQL of a collection's members over `books`, if any.
struct PlainRead {
    // Held by reference, so a PlainRead must not outlive the database it was given; the tests
    // build one inside with_db and drop it there.
    core::Database& db;

    // SQLite hands a collation its texts with lengths in bytes and no promise of a terminator, so
    // the views are built from pointer and length. The ordering is then reduced to the negative,
    // zero or positive int that SQLite expects.
    static int natural(void*, int na, const void* a, int nb, const void* b) {
        const auto c = util::natural_cmp({static_cast<const char*>(a), static_cast<std::size_t>(na)},
                                         {static_cast<const char*>(b), static_cast<std::size_t>(nb)});
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }

    // A collation belongs to one connection, so it has to be registered here before any statement
    // that names natural_cmp is prepared. Building another PlainRead on the same connection simply
    // replaces the registration; the callback uses no context, hence the null pointer.
    explicit PlainRead(core::Database& on) : db(on) {
        sqlite3_create_collation_v2(db.raw(), "natural_cmp", SQLITE_UTF8, nullptr, natural, nullptr);
    }

    // ORDER BY of lib_list's sort keys (extras) or of list_books' (no extras).
    static std::string order_by(std::string_view sort, std::string_view order, bool extras) {
        // Only lib_list treats an empty sort as "recent". Without extras an empty sort stays empty
        // and falls through to plain rowid order at the end.
        if (extras && sort.empty()) sort = "recent";
        // parse_book_sort settles the direction, including the default of a key when no order is
        // given. The list without extras takes no order argument, so it gets an empty one and each
        // key keeps its default.
        const bool desc = parse_book_sort(sort, extras ? order : "");
        const std::string dir = desc ? " DESC" : " ASC", opp = desc ? " ASC" : " DESC";
        const std::string title = "title COLLATE natural_cmp" + dir;
        // The null test carries no direction, so books never opened come last both ways round;
        // among them last_opened is equal and added_at decides. The final rowid makes the order
        // total, without which two correct reads could differ on ties.
        if (sort == "recent") return "last_opened IS NULL, last_opened" + dir + ", added_at" + dir + ", rowid";
        if (sort == "added") return "added_at" + dir + ", rowid" + dir;
        // Groups are 0 for books being read, 1 for finished ones and 2 for the rest, and they run
        // opposite to the direction of progress. Descending thus gives the started books first,
        // furthest along at the top, then the finished, then the untouched.
        if (sort == "progress")
            return "CASE WHEN finished = 0 AND progress > 0 THEN 0 WHEN finished = 1 THEN 1 ELSE 2 END" + opp +
                   ", progress" + dir + ", COALESCE(last_opened, 0)" + dir + ", rowid" + opp;
        if (sort == "title") return title + ", rowid";
        // Books without an author stay last in both directions, while the title that breaks ties
        // between equal authors turns with the direction.
        if (sort == "author") return "author IS NULL, author COLLATE natural_cmp" + dir + ", " + title + ", rowid";
        // Unrated books stay last in both directions, and equal ratings are ordered by title
        // against the direction. With ratings 3, 3 and 5 for A, C and B, descending gives B, A, C
        // and ascending gives C, A, B.
        if (extras && sort == "rating")
            return "rating > 0 DESC, rating" + dir + ", title COLLATE natural_cmp" + opp + ", rowid";
        if (extras && sort == "tag") {
            // A book with several tags is placed by the first of them in natural order, whichever
            // direction is asked for. A book tagged "x" and "a" therefore sorts as "a"; the
            // subquery gives null for an untagged book, which the null test then puts last.
            const std::string least =
                "(SELECT t.tag FROM book_tags t WHERE t.book_id = books.id ORDER BY t.tag COLLATE natural_cmp LIMIT 1)";
            return least + " IS NULL, " + least + " COLLATE natural_cmp" + dir + ", " + title + ", rowid";
        }
        // Reached by unknown sort names, and by "rating" and "tag" when the list carries no
        // extras.
        return "rowid";
    }

    // Builds one statement from the parts of the query that are set. Filters it does not know,
    // such as "all", add no condition. It does not know the trash, whose books the visibility
    // condition leaves out, nor the series view, so those are tested by hand instead.
    std::vector<std::string> ids(const LibQuery& q, std::string_view members, bool extras) {
        // The visibility condition is fetched on every read rather than kept, because it has to
        // follow the private shelf being locked or unlocked between reads.
        std::string sql = "SELECT id FROM books WHERE " + std::string(core::visible_books_filter());
        if (q.filter == "reading") sql += " AND progress > 0 AND finished = 0";
        if (q.filter == "favorite") sql += " AND favorite = 1";
        // The shelf a book was put on wins over its own kind; a text book with the shelf "comic"
        // counts as a comic here.
        if (q.filter == "comic") sql += " AND COALESCE(shelf, kind) = 'comic'";
        if (q.filter == "pdf") sql += " AND COALESCE(shelf, kind) = 'pdf'";
        if (q.filter == "rated") sql += " AND rating > 0";
        // A new book is an unopened one added after the latest opening of its series and kind. If
        // nothing in the series was ever opened, MAX gives null, the comparison is not true and
        // the book is not new. Hidden and trashed books do not count towards that latest opening,
        // but private ones do even while the shelf is locked.
        if (q.filter == "new")
            sql += " AND series IS NOT NULL AND last_opened IS NULL AND added_at > (SELECT MAX(o.last_opened) "
                   "FROM books o WHERE o.series = books.series AND o.kind = books.kind AND o.hidden = 0 "
                   "AND o.deleted_at IS NULL)";
        // Columns that are null give null for their LIKE, which does not spoil the OR: a match in
        // another column still lists the book. LIKE ignores case for ASCII letters, so "book"
        // finds "Book 10" as well as a path below "C:\Books".
        if (!q.query.empty())
            sql += " AND (title LIKE ?1 OR author LIKE ?1 OR series LIKE ?1 OR path LIKE ?1)";
        // Empty text means no restriction, so a collection without members must be passed as a
        // false condition such as "0" and not as an empty string. The brackets keep an OR inside
        // the condition from escaping into the rest of the statement.
        if (!members.empty()) sql += " AND (" + std::string(members) + ")";
        // Tags are compared exactly, case included, unlike the tag rules of smart collections.
        if (q.tag) sql += " AND EXISTS (SELECT 1 FROM book_tags t WHERE t.book_id = books.id AND t.tag = ?2)";
        // Below the folder: the path's key starts with the folder's key and a separator.
        if (q.folder) sql += " AND substr(lower(replace(path, '\\', '/')), 1, length(?3) + 1) = ?3 || '/' "
                             "AND length(path) >= length(?3) + 2";
        sql += " ORDER BY " + order_by(q.sort, q.order, extras);
        auto st = db.prepare(sql);
        // The parameters are numbered, so each keeps its index whichever clauses were left out.
        // Each is bound under the same condition that added its clause, since SQLite refuses an
        // index above the highest one in the statement.
        if (!q.query.empty()) st.bind(1, "%" + q.query + "%");
        if (q.tag) st.bind(2, *q.tag);
        // The folder must arrive as a normalised key, in lower case, with forward slashes and no
        // trailing one, because the statement only normalises the path. For "/lib" the first five
        // characters of "/lib/a.epub" are "/lib/" and match, while "/library/a.epub" does not; the
        // length check asks for at least one character after the separator.
        if (q.folder) st.bind(3, *q.folder);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }

    // Reads one book at a time by its key so that the order of the ids is kept. The result is
    // dereferenced directly, so every id must exist; the callers take the ids from the same
    // database just before.
    std::vector<core::Book> records(const std::vector<std::string>& ids) {
        std::vector<core::Book> out;
        for (const auto& id : ids) out.push_back(*core::select_book_by_id(db, id));
        return out;
    }

    // Writes compact text with non-ASCII characters left as they are. The replace handler is
    // needed for titles with invalid UTF-8, on which the default handler throws instead of writing
    // a replacement character.
    static std::string dump(const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    std::string list_items_of(const std::vector<std::string>& listed) {
        return dump(core::serialize_book_list_items(attach_book_extras(db, records(listed))));
    }
    std::string list_items(const LibQuery& q, std::string_view members = {}) {
        return list_items_of(ids(q, members, true));
    }
    // Takes the path without extras: no tags or ratings are attached, and the sorts that depend on
    // them fall back to rowid.
    std::string books(const LibQuery& q) { return dump(core::serialize_books(records(ids(q, {}, false)))); }
};

}  // namespace

// One book for each way of being out of sight, next to one plain book, so a list that forgets a
// single condition shows an extra id.
TEST(Visibility, HiddenTrashedSecretAndSecretCollectionBooks) {
    Library lib;
    lib.add({.id = "plain", .path = "/b/plain.epub", .title = "Plain"});
    lib.add({.id = "hidden", .path = "/b/hidden.epub", .title = "Hidden", .hidden = true});
    lib.add({.id = "trashed", .path = "/b/trashed.epub", .title = "Trashed", .deleted_at = 5});
    lib.add({.id = "secret", .path = "/b/secret.epub", .title = "Secret", .secret = true});
    lib.add({.id = "incoll", .path = "/b/incoll.epub", .title = "InColl"});
    // The book "incoll" has no private mark of its own; only its membership in this private
    // collection hides it.
    lib.sql("INSERT INTO collections (id, name, secret, created_at) VALUES (1, 'private', 1, 0)");
    lib.sql("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'incoll', 0)");

    // A private smart collection matching every shelved book.
    lib.sql("INSERT INTO collections (id, name, smart, secret, created_at) VALUES (2, 'private smart', "
            "'{\"match\":\"all\",\"rules\":[{\"field\":\"title\",\"op\":\"contains\",\"value\":\"\"}]}', 1, 0)");

    json all = {{"sort", "title"}};
    // The private smart collection also matches "plain", as every title contains the empty text.
    // That "plain" is still listed shows that a private smart collection does not hide its members
    // the way a manual one does.
    EXPECT_EQ(lib.ids(all), (Ids{"plain"}));
    EXPECT_EQ(lib.ids({{"filter", "trash"}}), Ids{"trashed"});
    auto home = lib.call("lib_home", {{"stalledBefore", 0}});
    EXPECT_EQ((*home)["total"], 1);
    // While the shelf is locked, the private collections' views are as hidden as the collections.
    EXPECT_EQ(lib.ids({{"sort", "title"}, {"collectionId", 1}}), Ids{});
    EXPECT_EQ(lib.ids({{"sort", "title"}, {"collectionId", 2}}), Ids{});

    set_secret_unlocked(true);
    // Unlocking brings back the marked book and the one in the private collection, but not the
    // hidden or the trashed one: those two states do not depend on the shelf.
    EXPECT_EQ(lib.ids(all), (Ids{"incoll", "plain", "secret"}));
    EXPECT_EQ(lib.ids({{"sort", "title"}, {"collectionId", 1}}), Ids{"incoll"});
    EXPECT_EQ(lib.ids({{"sort", "title"}, {"collectionId", 2}}), (Ids{"incoll", "plain", "secret"}));
    EXPECT_EQ((*lib.call("lib_home", {{"stalledBefore", 0}}))["total"], 3);
}

// Walks one library through its password states in order: none, set, locked, unlocked and locked
// again. Each step relies on the one before, so the calls cannot be rearranged.
TEST(PrivateShelf, PasswordLifecycle) {
    Library lib;
    lib.add({.id = "a", .path = "/b/a.epub", .title = "A"});
    auto status = [&] { return *lib.call("lib_secret_status"); };
    // Compared as whole text, which pins the order of the keys as well as their values.
    EXPECT_EQ(status().dump(), R"({"hasPassword":false,"unlocked":false,"secretBooks":0})");

    // Marking needs a password; unmarking does not.
    auto r = lib.call("lib_set_secret", {{"bookIds", {"a"}}, {"value", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Set a password first");
    EXPECT_TRUE(lib.call("lib_set_secret", {{"bookIds", {"a"}}, {"value", false}}));

    // Length counts characters, and it is checked before the current password.
    EXPECT_EQ(lib.call("lib_secret_set_password", {{"next", "abc"}}).error(), "Password is too short");
    // With no password stored yet the given current one is not checked. Setting a password does
    // not unlock the shelf, as the status right after shows.
    ASSERT_TRUE(lib.call("lib_secret_set_password", {{"current", "ignored"}, {"next", "пароль"}}));
    EXPECT_EQ(status()["hasPassword"], true);
    EXPECT_EQ(status()["unlocked"], false);
    // "next1" is long enough to pass the length check, so the error can only come from the missing
    // current password.
    EXPECT_EQ(lib.call("lib_secret_set_password", {{"current", nullptr}, {"next", "next1"}}).error(), "Incorrect password");

    // Marking needs a password to exist but not an unlocked shelf; the count of private books is
    // reported while locked too.
    EXPECT_TRUE(lib.call("lib_set_secret", {{"bookIds", {"a"}}, {"value", true}}));
    EXPECT_EQ(status()["secretBooks"], 1);
    // A wrong password is an ordinary answer of false, not a failed command, so the result holds a
    // value in both cases.
    EXPECT_EQ(*lib.call("lib_secret_unlock", {{"password", "wrong"}}), false);
    EXPECT_EQ(*lib.call("lib_secret_unlock", {{"password", "пароль"}}), true);
    EXPECT_EQ(status()["unlocked"], true);
    EXPECT_TRUE(lib.call("lib_secret_lock"));
    EXPECT_EQ(status()["unlocked"], false);
}

TEST(PrivateShelf, StoredHashesOutsideTheProgramsCostNeverVerify) {
    std::string good = hash_secret_password("hunter22");
    // The fixed prefix checked next takes 31 of the 97 characters, leaving 66 for the salt, a
    // separator and the hash.
    EXPECT_EQ(good.size(), 97u);
    EXPECT_TRUE(good.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(verify_secret_password(good, "hunter22"));
    EXPECT_FALSE(verify_secret_password(good, "hunter23"));
    EXPECT_NE(good, hash_secret_password("hunter22"));  // a fresh salt every time

    std::string huge = good;
    // Argon2 counts memory in KiB, so the altered text asks for 4194304 KiB, or 4 GiB. Verifying
    // it must end in a plain false, like the malformed strings beside it, rather than in an
    // exception.
    huge.replace(huge.find("m=19456"), 7, "m=4194304");
    for (const std::string& s : {huge, std::string("not a phc string"), std::string("$argon2id$v=19$m=1,t=1$x$y"),
                                 std::string("")})
        EXPECT_FALSE(verify_secret_password(s, "hunter22")) << s;
}

// One fixed book is held against a table of rules, so each row tests a single field and operator;
// combining rules with "all" and "any" follows at the end.
TEST(SmartRules, FieldsAndOperators) {
    const std::string_view tags[] = {"Fantasy", "Epic"};
    const SmartBook item{.title = "The Stormlight Archive",
                         .format = "epub",
                         .kind = "text",
                         .path = "D:\\Comics\\Sub\\book.epub",
                         .author = "Brandon Sanderson",
                         .series = "Stormlight",
                         .added_at = 0,
                         .rating = 3,
                         .progress = 0.5,
                         .tags = tags};
    const std::int64_t day = 86400000;

    struct Case {
        const char* field;
        const char* op;
        const char* value;
        bool expected;
    };
    // Text is compared without regard to case and, as the author row shows, without surrounding
    // spaces. Folder rules match anything below the folder whatever the slashes, yet an empty
    // folder contains nothing, while an empty title value matches every title. Field names are
    // exact, so "Title" matches nothing. Some pairs have answers one would not guess from the
    // operator: "rating isNot 3" holds for a rating of 3, and "progress contains" does not match
    // part of a state's name.
    const Case cases[] = {
        {"tag", "is", "fantasy", true},       {"tag", "isNot", "fantasy", false},  {"tag", "contains", "pi", true},
        {"tag", "lte", "epic", true},         {"kind", "is", "text", true},        {"kind", "isNot", "text", false},
        {"kind", "gte", "ex", true},          {"title", "contains", "", true},     {"title", "is", "x", false},
        {"author", "is", "  BRANDON sanderson ", true},                           {"series", "contains", "storm", true},
        {"format", "isNot", "pdf", true},     {"folder", "contains", "d:/comics/", true},
        {"folder", "contains", "", false},    {"folder", "isNot", "", true},       {"folder", "isNot", "D:\\Comics", false},
        {"rating", "is", "3.0", true},        {"rating", "is", "x", false},        {"rating", "isNot", "3", true},
        {"rating", "lte", "2", false},        {"rating", "gte", "4", false},       {"progress", "is", "Reading", true},
        {"progress", "contains", "read", false},                                  {"progress", "isNot", "unread", true},
        {"addedDays", "lte", "7", true},      {"addedDays", "gte", "7", false},    {"Title", "contains", "", false},
    };
    // The book was added at 0 and the clock stands at 6.9 days, or 596160000 ms. "At most 7 days"
    // holds and "at least 7" does not, which would change if the age were rounded up.
    for (const auto& c : cases)
        EXPECT_EQ(smart_rule_matches({c.field, c.op, c.value}, item, 6 * day + day * 9 / 10), c.expected)
            << c.field << " " << c.op << " '" << c.value << "'";

    // The item's kind is "text"; once a shelf is set, the kind rule looks at the shelf instead.
    SmartBook shelved = item;
    shelved.shelf = "comic";
    EXPECT_TRUE(smart_rule_matches({"kind", "is", "comic"}, shelved, 0));

    // A set without rules matches nothing under "any", so an empty collection of that sort does
    // not fill up with the whole library.
    SmartRules none;
    none.match = "any";
    EXPECT_FALSE(smart_rules_match(none, item, 0));
    // The match word is case-sensitive: "ANY" is not "any" and behaves like "all". The title
    // contains "storm" but is not "nope", so the rules fail together and pass once the word is in
    // lower case.
    SmartRules caps{"ANY", {{"title", "contains", "storm"}, {"title", "is", "nope"}}};
    EXPECT_FALSE(smart_rules_match(caps, item, 0));
    caps.match = "any";
    EXPECT_TRUE(smart_rules_match(caps, item, 0));
}

// Reading is lenient about shape and strict about content. A rule may be an object with its keys
// in any order or an array of field, op and value; unknown keys are dropped, and writing brings
// everything back to one form with a fixed key order.
TEST(SmartRules, ReadingAndWriting) {
    auto r = parse_smart_rules(R"( {"match":"any","rules":[["tag","is","x"],{"value":"3","op":"gte","field":"rating","more":1}],"x":2} )");
    EXPECT_EQ(smart_rules_to_json(r),
              R"({"match":"any","rules":[{"field":"tag","op":"is","value":"x"},{"field":"rating","op":"gte","value":"3"}]})");
    EXPECT_EQ(smart_rules_to_json(parse_smart_rules("[]")), R"({"match":"all","rules":[]})");
    // In turn: a value that is not text, a missing value, a repeated key, text after the end and
    // an array with one element too many. Each has to throw Failure rather than yield half-read
    // rules.
    for (const char* bad : {R"({"rules":[{"field":"tag","op":"is","value":3}]})", R"({"rules":[{"field":"tag","op":"is"}]})",
                            R"({"match":"any","match":"all"})", R"({"rules":[]} x)", R"(["all",[],1])"})
        EXPECT_THROW(parse_smart_rules(bad), Failure) << bad;
}

// Four books that differ in each sort key and filter, so every expected order below can be worked
// out from these rows alone.
TEST(LibraryQuery, FiltersSortsAndViews) {
    Library lib;
    lib.add({.id = "b5", .path = "/lib/B.epub", .title = "B", .added_at = 10, .rating = 5});
    lib.add({.id = "a3", .path = "/lib/A.epub", .title = "A", .added_at = 20, .last_opened = 100, .progress = 0.3,
             .rating = 3});
    lib.add({.id = "c3", .path = "/lib/sub/C.cbz", .title = "C", .kind = "comic", .added_at = 30, .rating = 3,
             .format = "cbz"});
    lib.add({.id = "z0", .path = "/other/Z.pdf", .title = "Z", .kind = "pdf", .added_at = 40, .last_opened = 50,
             .finished = true, .format = "pdf"});
    lib.sql("INSERT INTO book_tags (book_id, tag) VALUES ('a3','x'), ('a3','a'), ('b5','b')");

    EXPECT_EQ(lib.ids(json::object()), (Ids{"a3", "z0", "c3", "b5"}));  // recent, then newest added
    EXPECT_EQ(lib.ids({{"sort", "rating"}}), (Ids{"b5", "a3", "c3", "z0"}));
    // A and C share rating 3 and swap places when the direction turns, as their titles run against
    // it; the unrated Z stays last.
    EXPECT_EQ(lib.ids({{"sort", "rating"}, {"order", "asc"}}), (Ids{"c3", "a3", "b5", "z0"}));
    EXPECT_EQ(lib.ids({{"sort", "tag"}}), (Ids{"a3", "b5", "c3", "z0"}));
    // Descending puts tag "b" before "a" and leaves the two untagged books at the end, now with
    // their titles reversed, Z before C.
    EXPECT_EQ(lib.ids({{"sort", "tag"}, {"order", "desc"}}), (Ids{"b5", "a3", "z0", "c3"}));
    EXPECT_EQ(lib.ids({{"filter", "rated"}, {"sort", "title"}}), (Ids{"a3", "b5", "c3"}));
    EXPECT_EQ(lib.ids({{"filter", "comic"}}), Ids{"c3"});
    EXPECT_EQ(lib.ids({{"filter", "reading"}}), Ids{"a3"});
    EXPECT_EQ(lib.ids({{"tag", "x"}}), Ids{"a3"});
    EXPECT_EQ(lib.ids({{"tag", "X"}}), Ids{});
    // The folder argument is normalised before use: case, slash style and surrounding slashes do
    // not matter, and books in sub-folders are included. A blank folder, next, is no restriction
    // at all.
    EXPECT_EQ(lib.ids({{"folder", "\\LIB\\"}, {"sort", "title"}}), (Ids{"a3", "b5", "c3"}));
    EXPECT_EQ(lib.ids({{"folder", "   "}, {"sort", "title"}}).size(), 4u);
    // An unknown collection gives an empty list, neither an error nor the whole library. The same
    // holds further down for a collection whose rules cannot be read.
    EXPECT_EQ(lib.ids({{"collectionId", 99}}), Ids{});

    lib.sql("INSERT INTO collections (id, name, secret, created_at, smart) VALUES "
            "(1, 'manual', 0, 0, NULL), (2, 'smart', 0, 0, '{\"match\":\"all\",\"rules\":[{\"field\":\"rating\",\"op\":\"is\",\"value\":\"3\"}]}'),"
            "(3, 'broken', 0, 0, 'not json')");
    lib.sql("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'z0', 0)");
    EXPECT_EQ(lib.ids({{"collectionId", 1}}), Ids{"z0"});
    EXPECT_EQ(lib.ids({{"collectionId", 2}, {"sort", "title"}}), (Ids{"a3", "c3"}));
    EXPECT_EQ(lib.ids({{"collectionId", 3}}), Ids{});

    // Wrong types name the argument q.
    for (const json& bad : {json{{"query", nullptr}}, json{{"collectionId", 1.5}}, json{{"tag", 3}}}) {
        auto r = lib.call("lib_list", {{"q", bad}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid args `q` for command `lib_list`")) << r.error();
    }
}

// The trash ignores the search text and the tag, neither of which would match a book here. It
// still leaves out private books while the shelf is locked and hidden ones, though those two were
// deleted last.
TEST(LibraryQuery, TrashListsEveryTrashedBookNewestFirst) {
    Library lib;
    lib.add({.id = "old", .path = "/t/old.epub", .title = "Old", .deleted_at = 10});
    lib.add({.id = "new", .path = "/t/new.epub", .title = "New", .deleted_at = 20});
    lib.add({.id = "sec", .path = "/t/sec.epub", .title = "Sec", .secret = true, .deleted_at = 30});
    lib.add({.id = "gone", .path = "/t/gone.epub", .title = "Gone", .hidden = true, .deleted_at = 40});
    EXPECT_EQ(lib.ids({{"filter", "trash"}, {"query", "zzz"}, {"tag", "q"}}), (Ids{"new", "old"}));
    auto r = lib.call("lib_list", {{"q", {{"filter", "trash"}}}});
    EXPECT_EQ((*r)[0]["deletedAt"], 20);
}

// Series S mixes volumes inserted out of order, two finished books, one late arrival and a book of
// another kind; series N has no volumes at all, so its order has to come from the paths.
TEST(Series, VolumeOrderAndOverview) {
    Library lib;
    const std::int64_t t = 1000;
    lib.add({.id = "v10", .path = "/s/x10.cbz", .title = "S10", .series = "S", .volume = 10, .kind = "comic", .added_at = t});
    lib.add({.id = "v2", .path = "/s/x2.cbz", .title = "S2", .series = "S", .volume = 2, .kind = "comic", .added_at = t,
             .last_opened = 5000, .finished = true});
    lib.add({.id = "v1", .path = "/s/x1.cbz", .title = "S1", .series = "S", .volume = 1, .kind = "comic", .added_at = t,
             .finished = true});
    lib.add({.id = "new3", .path = "/s/x3.cbz", .title = "S3", .series = "S", .volume = 3, .kind = "comic",
             .added_at = 6000});
    lib.add({.id = "txt", .path = "/s/t.epub", .title = "T", .series = "S"});
    lib.add({.id = "n10", .path = "/n/Book 10.epub", .title = "N", .series = "N"});
    lib.add({.id = "n2", .path = "/n/Book 2.epub", .title = "N", .series = "N"});

    auto r = lib.call("lib_series");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    // The entry covers the four comics only: "txt" bears the same series name but another kind,
    // and is neither counted nor given an entry of its own.
    const auto& s = (*r)[0];
    EXPECT_EQ(s["series"], "S");
    EXPECT_EQ(s["kind"], "comic");
    EXPECT_EQ(s["count"], 4);
    EXPECT_EQ(s["finished"], 2);
    // The series was last opened at 5000. "new3", added at 6000, is new; "v10" is unopened too but
    // was added at 1000, before that opening.
    EXPECT_EQ(s["newCount"], 1);
    EXPECT_EQ(s["coverId"], "v1");
    // Volumes 1 and 2 are finished, so volume 3 comes next although volume 10 was inserted first.
    EXPECT_EQ(s["nextUnread"]["id"], "new3");
    EXPECT_EQ(s["lastOpened"], 5000);
    // Without volumes the paths decide in natural order, so "Book 2" comes before "Book 10" and
    // gives the cover.
    EXPECT_EQ((*r)[1]["coverId"], "n2");
    EXPECT_EQ((*r)[1]["lastOpened"], nullptr);

    // Inside a series the title sort follows the volume order; by title alone "T" would come after
    // "S10" rather than first. The recent sort below is the same order reversed, not the order of
    // opening, which would start with "v2".
    EXPECT_EQ(lib.ids({{"series", "S"}, {"sort", "title"}, {"order", "asc"}}), (Ids{"txt", "v1", "v2", "new3", "v10"}));
    EXPECT_EQ(lib.ids({{"series", "S"}, {"sort", "recent"}}), (Ids{"v10", "new3", "v2", "v1", "txt"}));
}

TEST(Series, MixedVolumesNeverBreakTheSort) {
    // With and without volumes the pairwise rule can cycle; the sort must still be well defined.
    // Books a, b, c and x, y: their positions in the volume order.
    const VolumeKey items[] = {{1, "/z.cbz"}, {std::nullopt, "/m.cbz"}, {2, "/a.cbz"}};
    // Comparing by volume where both have one and by path otherwise gives a circle: 0 comes before
    // 2 by volume, 2 before 1 as "/a" precedes "/m", and 1 before 0 as "/m" precedes "/z". A
    // standard sort given such a comparison has undefined behaviour. The result holds indexes into
    // the input, each expected once.
    const auto order = volume_order(items);
    ASSERT_EQ(order.size(), 3u);
    // Consistent subsets keep the rule's order: the two with volumes stay in volume order.
    auto pos = [&](std::uint32_t book) { return std::find(order.begin(), order.end(), book) - order.begin(); };
    EXPECT_LT(pos(0), pos(2));
    const VolumeKey plain[] = {{std::nullopt, "/Book 10.cbz"}, {std::nullopt, "/Book 2.cbz"}};
    EXPECT_EQ(volume_order(plain)[0], 1u);
}

TEST(FolderTree, CountsAndPaths) {
    const std::vector<std::string_view> paths = {"C:\\Books\\a.epub", "c:\\books\\Manga\\Vol 10\\a.cbz",
                                                 "C:\\Books\\Manga\\Vol 2\\b.cbz", "C:\\Books\\Manga\\vol 3\\c.cbz",
                                                 "C:\\BooksOld\\x.epub", "/home/u/lib/sub/d.epub"};
    // The roots come back in the order given, one tree each, whether or not books lie below them.
    // The root is matched without regard to case, and at a separator, so "C:\BooksOld" does not
    // count towards "C:\Books".
    auto trees = build_folder_tree({"C:\\Books\\", "/home/u/lib", "/empty"}, paths);
    ASSERT_EQ(trees.size(), 3u);
    EXPECT_EQ(trees[0].path, "C:\\Books\\");
    EXPECT_EQ(trees[0].name, "Books");
    EXPECT_EQ(trees[0].count, 4u);
    // Sub-folder names are case-sensitive: "Manga" and "manga" would be siblings.
    ASSERT_EQ(trees[0].children.size(), 1u);
    // The path carries the root's spelling, although the first book found below it is written
    // "c:\books\Manga".
    const auto& manga = trees[0].children[0];
    EXPECT_EQ(manga.path, "C:\\Books\\Manga");
    EXPECT_EQ(manga.count, 3u);
    ASSERT_EQ(manga.children.size(), 3u);
    // Siblings sort naturally and without regard to case: 2, 3, 10, where a byte order would put
    // "Vol 10" first and "vol 3" last.
    EXPECT_EQ(manga.children[0].name, "Vol 2");
    EXPECT_EQ(manga.children[1].name, "vol 3");
    EXPECT_EQ(manga.children[2].name, "Vol 10");
    EXPECT_EQ(trees[1].children[0].path, "/home/u/lib/sub");
    EXPECT_EQ(trees[2].count, 0u);

    // Keys are in lower case with forward slashes and lose their trailing one, so both spellings
    // of a folder give one key. A path of slashes alone is left as it is instead of becoming
    // empty.
    EXPECT_EQ(normalize_path_key("C:\\Books\\Manga\\"), "c:/books/manga");
    EXPECT_EQ(normalize_path_key("C:\\"), "c:");
    EXPECT_EQ(normalize_path_key("//"), "//");
    EXPECT_EQ(normalize_path_key(""), "");
    // Lower-casing goes beyond ASCII and follows the position in the word: a capital sigma at the
    // end becomes the final form.
    EXPECT_EQ(normalize_path_key("ΟΔΟΣ"), "οδος");
    EXPECT_TRUE(path_in_folder("C:\\Books\\a.epub", "c:/books"));
    // The folder itself is not inside itself; something must follow the separator.
    EXPECT_FALSE(path_in_folder("C:\\Books", "c:/books"));
}

// Each row sits on one side of a limit. A stalled book was last opened strictly before the given
// time, is unfinished and has progress below 0.95, so 9999 with 0.949 qualifies while 10000 or
// 0.95 does not.
TEST(HomeLists, StalledThresholdsAndNewArrivals) {
    Library lib;
    const std::int64_t before = 10'000;
    lib.add({.id = "stalled", .path = "/h/1.epub", .title = "1", .last_opened = before - 1, .progress = 0.949});
    lib.add({.id = "edge", .path = "/h/2.epub", .title = "2", .last_opened = before, .progress = 0.5});
    lib.add({.id = "nearly", .path = "/h/3.epub", .title = "3", .last_opened = 1, .progress = 0.95});
    lib.add({.id = "done", .path = "/h/4.epub", .title = "4", .last_opened = 2, .progress = 0.5, .finished = true});
    lib.add({.id = "read", .path = "/h/5.epub", .title = "5", .series = "S", .added_at = 1, .last_opened = 100});
    lib.add({.id = "next", .path = "/h/6.epub", .title = "6", .series = "S", .added_at = 200});
    auto r = lib.call("lib_home", {{"stalledBefore", before}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["total"], 6);
    ASSERT_EQ((*r)["stalled"].size(), 1u);
    EXPECT_EQ((*r)["stalled"][0]["id"], "stalled");
    // "next" was added at 200, after its series was last opened at 100.
    ASSERT_EQ((*r)["newArrivals"].size(), 1u);
    EXPECT_EQ((*r)["newArrivals"][0]["id"], "next");
    EXPECT_EQ((*r)["newArrivals"][0]["isNew"], true);
    EXPECT_EQ((*r)["recent"][0]["id"], "edge");
    EXPECT_EQ((*r)["recent"][0].size(), 16u);  // plain book records
    EXPECT_EQ(lib.call("lib_home", json::object()).error(),
              "invalid args `stalledBefore` for command `lib_home`: command lib_home missing required key stalledBefore");
}

// The same extras are reached by two paths, by key for given records and while reading rows for
// lists; comparing the written items shows whether the two drift apart.
TEST(ListExtras, RecordsAndListsCarryTheSameExtras) {
    Library lib;
    for (int i = 0; i < 65; ++i)
        lib.add({.id = fmt::format("b{:02}", i), .path = fmt::format("/lib/{}.epub", i), .title = "T", .rating = i % 6});
    lib.sql("INSERT INTO book_tags (book_id, tag) VALUES ('b07', 'b'), ('b07', 'A'), ('b07', 'a'), ('b07', 'é'), "
            "('b07', 'z'), ('b40', 'x')");
    lib.sql("UPDATE books SET secret = 1, deleted_at = 5 WHERE id = 'b40'");

    // The few records of the small callers get their extras by key; the lists get theirs as
    // their rows are read: the shelved books (equal titles keep rowid order) and the trash.
    set_secret_unlocked(true);
    // Reading by key applies no visibility condition, so the trashed private "b40" is found here
    // as well, while the lists below need the shelf unlocked to show it in the trash.
    const auto records = lib.core->with_db([&](core::Database& db) {
        std::vector<core::Book> rows;
        for (int i = 0; i < 65; ++i) rows.push_back(*core::select_book_by_id(db, fmt::format("b{:02}", i)));
        return attach_book_extras(db, std::move(rows));
    });
    auto listed = *lib.call("lib_list", {{"q", {{"sort", "title"}}}});
    const auto trash = *lib.call("lib_list", {{"q", {{"filter", "trash"}}}});
    ASSERT_EQ(records.size(), 65u);
    ASSERT_EQ(listed.size(), 64u);
    ASSERT_EQ(trash.size(), 1u);
    // Equal titles keep insertion order, so the shelved list is b00 to b64 without b40. Putting
    // the trashed book back at position 40 lines both sequences up again, index by index.
    listed.insert(listed.begin() + 40, trash[0]);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(core::serialize_book_list_item(records[i]).dump(), listed[i].dump()) << i;
    // The tags come back sorted, not in the order they were inserted.
    EXPECT_EQ(records[7].tags, (std::vector<std::string>{"A", "a", "b", "z", "é"}));
    EXPECT_EQ(records[40].rating, 4);
    EXPECT_TRUE(records[40].secret);
    EXPECT_EQ(records[40].deleted_at, 5);
}

// The long lists are written as their rows are read; the answers must be the very text of the
// records read the plain way, for every order, filter and state of the private shelf, on rows
// with every optional column set and unset, non-ASCII text, escapes, invalid UTF-8, an integer
// volume and an infinite progress.
TEST(LibraryQuery, ListsWrittenWhileReadingMatchThePlainReadByteForByte) {
    Library lib;
    lib.add({.id = "a", .path = "/lib/a.epub", .title = "Book 10"});
    lib.add({.id = "b", .path = "/lib/b.epub", .title = "book 9", .series = "S", .volume = 2, .added_at = 5000,
             .author = "Ünï \"q\" \\ \t", .shelf = "comic"});
    lib.add({.id = "c", .path = "/lib/c.epub", .title = "전지적 독자 시점 😀", .series = "S", .volume = 1.5,
             .last_opened = 3000, .progress = 0.25, .rating = 4, .author = "Ünï \"q\" \\ \t"});
    lib.add({.id = "d", .path = "C:\\Books\\d.epub", .title = "Book 9", .finished = true, .rating = 2,
             .author = "Zed"});
    lib.add({.id = "e", .path = "/lib/e.epub", .title = "Secret", .rating = 5, .secret = true});
    lib.add({.id = "f", .path = "/lib/f.epub", .title = "In secret collection", .progress = 0.5});
    lib.add({.id = "g", .path = "/lib/g.epub", .title = "Hidden", .hidden = true});
    lib.add({.id = "h", .path = "/lib/h.epub", .title = "Trashed", .deleted_at = 7});
    lib.add({.id = "i", .path = "/lib/i.epub", .title = "x", .last_opened = 4000, .rating = 1, .author = "Zed"});
    // 9e999 is beyond the range of a double, so SQLite stores infinity; JSON has no such number
    // and the serialiser writes null. This is done by UPDATE, since these values are set past what
    // the other rows use.
    lib.sql("UPDATE books SET title = CAST(X'626164FF20C0AF20EDA08020E282' AS TEXT), position = '{\"c\":1}', "
            "favorite = 1, volume = CAST(3 AS INTEGER), progress = 9e999 WHERE id = 'a'");
    lib.sql("INSERT INTO book_tags (book_id, tag) VALUES ('a', 'b'), ('a', 'A'), ('a', 'é'), ('c', 'tag 10'), "
            "('c', 'tag 9'), ('d', '\"'), ('e', 'z'), ('h', 'gone')");
    lib.sql("INSERT INTO collections (id, name, secret, created_at) VALUES (1, 'private', 1, 0)");
    lib.sql("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'f', 0)");
    lib.sql(R"(INSERT INTO collections (id, name, smart, secret, created_at) VALUES (2, 'smart', )"
            R"('{"match":"any","rules":[{"field":"tag","op":"contains","value":"TAG"},)"
            R"({"field":"kind","op":"is","value":"comic"},{"field":"folder","op":"is","value":"C:\Books"}]}', 0, 0), )"
            R"((3, 'unreadable', 'not rules', 0, 0))");

    // The members of the collections above, over `books`.
    const std::map<std::int64_t, std::string> members{
        {1, "id IN (SELECT book_id FROM collection_books WHERE collection_id = 1)"},
        // Collection 2's rules are not valid JSON ("\B" is no escape): like unreadable ones, they match nothing.
        {2, "0"},
        {3, "0"},
        {99, "0"}};
    // A fresh PlainRead is built inside with_db for each comparison, so its collation is
    // registered on the connection in use.
    auto plain = [&](auto read) { return lib.core->with_db([&](core::Database& db) { return read(PlainRead(db)); }); };
    // Takes the answer as text rather than parsed values: parsing would hide differences in key
    // order, escapes and the way numbers are written.
    auto answer = [&](const char* name, const json& args) {
        auto r = app::call_command(*lib.core, name, args);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? app::answer_text(*r) : std::string();
    };
    // Two shelf states, nine sorts, six filters, three orders and two searches make 648
    // comparisons, besides the views and list_books. The trace names the combination, as the texts
    // alone would not tell which one failed.
    for (bool unlocked : {false, true}) {
        set_secret_unlocked(unlocked);
        for (const char* sort : {"", "recent", "title", "author", "added", "progress", "rating", "tag", "other"}) {
            for (const char* filter : {"", "new", "rated", "reading", "favorite", "comic"}) {
                for (const char* order : {"", "asc", "desc"}) {
                    for (const char* query : {"", "book"}) {
                        SCOPED_TRACE(fmt::format("{} {} {} {} {}", unlocked, sort, filter, order, query));
                        LibQuery q{.query = query, .filter = filter, .sort = sort, .order = order};
                        EXPECT_EQ(answer("lib_list", {{"q", {{"query", query}, {"filter", filter}, {"sort", sort},
                                                             {"order", order}}}}),
                                  plain([&](PlainRead r) { return r.list_items(q); }));
                    }
                }
            }
            // Collection, tag and folder views, and a collection that is not there.
            for (const json& view : {json{{"collectionId", 1}}, json{{"collectionId", 2}}, json{{"collectionId", 3}},
                                     json{{"collectionId", 99}}, json{{"tag", "A"}}, json{{"folder", "/lib"}},
                                     json{{"folder", "c:/books"}}, json{{"tag", "tag 9"}, {"folder", "/"}}}) {
                SCOPED_TRACE(fmt::format("{} {} {}", unlocked, sort, view.dump()));
                LibQuery q{.sort = sort};
                if (view.contains("collectionId")) q.collection_id = view["collectionId"].get<std::int64_t>();
                if (view.contains("tag")) q.tag = view["tag"].get<std::string>();
                // The folder "/" is used as a key unchanged and the plain read then looks for
                // paths starting with "//". None do here, so that view is expected to be empty.
                if (view.contains("folder")) q.folder = view["folder"].get<std::string>();
                json args = view;
                args["sort"] = sort;
                // Empty text stands for no collection. For an unlisted id, at() throws instead of
                // silently lifting the restriction.
                const std::string in = q.collection_id ? members.at(*q.collection_id) : "";
                EXPECT_EQ(answer("lib_list", {{"q", args}}), plain([&](PlainRead r) { return r.list_items(q, in); }));
            }
            for (const char* filter : {"all", "reading", "pdf"}) {
                SCOPED_TRACE(fmt::format("list_books {} {} {}", unlocked, sort, filter));
                const LibQuery q{.filter = filter, .sort = sort};
                EXPECT_EQ(answer("list_books", {{"query", ""}, {"filter", filter}, {"sort", sort}}),
                          plain([&](PlainRead r) { return r.books(q); }));
            }
        }
    }
    set_secret_unlocked(false);

    // A column of the wrong storage class fails the whole list, naming its position.
    lib.sql("UPDATE books SET size = 'big' WHERE id = 'i'");
    // SQLite keeps text that is not a number as text even in a numeric column, so the row can be
    // written and the mismatch shows only on reading. One such row makes both commands fail, with
    // the column's index in the message.
    for (const char* name : {"lib_list", "list_books"}) {
        auto r = app::call_command(*lib.core, name,
                                   std::string_view(name) == "lib_list" ? json{{"q", json::object()}}
                                                                        : json{{"query", ""}, {"filter", ""}, {"sort", ""}});
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find("index: 8"), std::string::npos) << r.error();
    }
}

// A long library on a database file is read in parts at once (rows by rowid, tags by id, the
// new books of series beside them); the answers must still be the very text of the plain
// read, across the parts' seams, with rowid gaps, books in secret collections and books of one
// series spread over the parts.
TEST(LibraryQuery, ListsReadInPartsMatchThePlainReadByteForByte) {
    // The directory is declared before the core so that it is destroyed after it: the database is
    // closed before its file is removed.
    test::TempDir dir;
    core::Folders f{dir.path(), dir.path(), dir.path() / "covers", dir.path() / "extract"};
    core::Core core(f, core::open_library_db(dir.path() / "library.db"));
    set_secret_unlocked(false);
    constexpr int k_books = 21000;
    core.with_db([&](core::Database& db) {
        // One transaction around the whole fill; committing row by row on a file would make the
        // test very slow.
        core::Transaction tx(db);
        // Ids are spread as the hashes of paths are; a third of the books never opened.
        db.prepare(
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
              "INSERT INTO books (id, path, title, author, series, volume, format, kind, size, added_at, last_opened, "
              "progress, finished, rating, secret) "
              "SELECT printf('%08x%08x', (i * 2654435761) % 4294967296, i), '/lib/' || (i % 97) || '/책 ' || i || '.epub', "
              "CASE WHEN i % 7 = 0 THEN '제목 \"' || (i % 3000) || '\"' ELSE 'Title ' || (i % 3000) END, "
              "CASE WHEN i % 5 = 0 THEN NULL ELSE 'Author ' || (i % 400) END, 'Series ' || (i % 50), i % 9, 'epub', "
              "'text', 1, i % 4000, CASE WHEN i % 3 = 0 THEN NULL ELSE i % 2000 END, (i % 10) / 10.0, i % 11 = 0, "
              "i % 6, i % 41 = 0 FROM n")
            .bind(1, k_books)
            .run();
        // A book gets as many tags as its rowid leaves when divided by 4, none to three. Rowid 7
        // leaves 3 and gets "tag 49", "tag 62" and "tag 75", so neighbouring rows differ in how
        // many tags have to be matched to them.
        db.exec("INSERT INTO book_tags (book_id, tag) SELECT id, 'tag ' || ((b.rowid * 7 + k * 13) % 300) FROM books b, "
                "(SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2) WHERE k < b.rowid % 4");
        // Gaps in the rowids, and a private collection.
        db.exec("DELETE FROM books WHERE rowid % 1000 BETWEEN 1 AND 40");
        db.exec("INSERT INTO collections (id, name, secret, created_at) VALUES (1, 'private', 1, 0)");
        // Hides every 37th row through the private collection, on top of the books marked private
        // themselves, so both kinds of hidden book fall throughout the rowid range.
        db.exec("INSERT INTO collection_books (collection_id, book_id, added_at) "
                "SELECT 1, id, 0 FROM books WHERE rowid % 37 = 0");
        db.exec(R"(INSERT INTO collections (id, name, smart, secret, created_at) VALUES (2, 'smart', )"
                R"('{"match":"all","rules":[{"field":"rating","op":"gte","value":"3"},)"
                R"({"field":"tag","op":"contains","value":"TAG 1"}]}', 0, 0))");
        tx.commit();
    });

    // The answer of the plain read, and how many books it lists.
    auto plain = [&](const LibQuery& q, std::string_view members = {}) {
        return core.with_db([&](core::Database& db) {
            PlainRead r(db);
            const auto ids = r.ids(q, members, true);
            return std::pair{ids.size(), r.list_items_of(ids)};
        });
    };
    auto answer = [&](const char* name, const json& args) {
        auto r = app::call_command(core, name, args);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? app::answer_text(*r) : std::string();
    };
    struct Case {
        bool unlocked;
        const char* sort;
        const char* filter;
    };
    for (const Case& c : {Case{false, "recent", ""}, Case{true, "tag", ""}, Case{false, "progress", "new"}}) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.unlocked, c.sort, c.filter));
        set_secret_unlocked(c.unlocked);
        LibQuery q{.filter = c.filter, .sort = c.sort};
        const auto [count, expected] = plain(q);
        // Deleting 40 rows out of each thousand leaves 20160 of the 21000 books, and the private
        // ones take away only a small part of these, so a full list stays well above 15000. A
        // filtered one has the lower limit.
        ASSERT_GT(count, c.filter[0] ? 100u : 15000u);
        EXPECT_EQ(answer("lib_list", {{"q", {{"filter", c.filter}, {"sort", c.sort}}}}), expected);
    }
    // The folder "/lib/5" must take in the books whose number leaves 5 on division by 97, over two
    // hundred of them, and not those of "/lib/50" to "/lib/59".
    for (const json& view : {json{{"collectionId", 2}, {"sort", "title"}}, json{{"folder", "/lib/5"}, {"sort", "added"}}}) {
        SCOPED_TRACE(view.dump());
        set_secret_unlocked(false);
        LibQuery q{.sort = view["sort"].get<std::string>()};
        if (view.contains("collectionId")) q.collection_id = 2;
        if (view.contains("folder")) q.folder = view["folder"].get<std::string>();
        // Collection 2's rules, over `books`.
        const auto [count, expected] =
            plain(q, q.collection_id ? "rating >= 3 AND EXISTS (SELECT 1 FROM book_tags t WHERE t.book_id = books.id "
                                       "AND instr(lower(t.tag), 'tag 1') > 0)"
                                     : "");
        ASSERT_GT(count, 100u);
        EXPECT_EQ(answer("lib_list", {{"q", view}}), expected);
    }
    for (const Case& c : {Case{true, "author", ""}}) {
        SCOPED_TRACE(fmt::format("list_books {} {}", c.unlocked, c.sort));
        set_secret_unlocked(c.unlocked);
        const auto expected = core.with_db([&](core::Database& db) { return PlainRead(db).books({.sort = c.sort}); });
        EXPECT_EQ(answer("list_books", {{"query", ""}, {"filter", ""}, {"sort", c.sort}}), expected);
    }
    set_secret_unlocked(false);
}

// Lists are made from the rows of the last read of the whole shelf while nothing is written:
// after every kind of write, the lists that follow must be those of a fresh read.
TEST(LibraryQuery, ListsAfterEveryKindOfWriteMatchAFreshRead) {
    test::TempDir dir;
    const auto file = dir.path() / "library.db";
    core::Core core({dir.path(), dir.path(), dir.path() / "covers", dir.path() / "extract"}, core::open_library_db(file));
    set_secret_unlocked(false);
    core.with_db([&](core::Database& db) {
        // Books b0 to b5 share a series and are added at 10 to 15, which lets a single opening
        // later on make some of them new; only b5 is marked private.
        for (int i = 0; i < 6; ++i)
            test::insert_book(db, {.id = fmt::format("b{}", i), .path = fmt::format("/lib/b{}.epub", i), .series = "S",
                                   .added_at = 10 + i, .secret = i == 5});
        db.exec("INSERT INTO book_tags (book_id, tag) VALUES ('b1', 'x'), ('b2', 'y')");
        // b6 is hidden with its private collection while the shelf is locked, as b5 is by its mark.
        test::insert_book(db, {.id = "b6", .path = "/lib/b6.epub", .added_at = 20});
        db.exec("INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES "
                "(1, 'Private', 1, NULL, 1, 1), (2, 'Open', 2, NULL, 0, 1)");
        db.exec("INSERT INTO collection_books (collection_id, book_id, added_at) VALUES "
                "(1, 'b6', 1), (2, 'b6', 1), (2, 'b5', 1), (2, 'b0', 1)");
    });
    auto answer = [&](const char* name, const json& args) {
        auto r = app::call_command(core, name, args);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? app::answer_text(*r) : std::string();
    };
    // The reference runs the query directly on the database instead of going through the command,
    // and turns its bytes into a string so both sides compare as text.
    auto fresh = [&](const LibQuery& q) {
        return core.with_db([&](core::Database& db) {
            const core::JsonBytes text = run_library_query(db, q)->list_items_json_text();
            return std::string(text.begin(), text.end());
        });
    };
    // A write by another connection to the file, as another process makes it.
    auto elsewhere = [&](const char* sql) {
        // The connection is opened and closed around a single statement, and waits up to five
        // seconds for a lock. A failed ASSERT leaves only this lambda, which must return void for
        // it to compile; the test itself goes on.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 5000);
        EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        sqlite3_close(other);
    };
    // Each pair states one query twice, as the command's arguments and as the LibQuery for the
    // reference. Both halves have to be changed together.
    const std::vector<std::pair<json, LibQuery>> views{
        {json::object(), {}},
        {{{"sort", "title"}}, {.sort = "title"}},
        {{{"filter", "new"}, {"sort", "added"}}, {.filter = "new", .sort = "added"}},
        {{{"sort", "tag"}, {"tag", "x"}}, {.sort = "tag", .tag = "x"}},
        {{{"collectionId", 2}}, {.collection_id = 2}},
    };
    struct Write {
        const char* what;
        std::function<void()> run;
        bool changes = true;  // whether the whole list shows it
    };
    // The writes run in this order on one library and build on each other. Most go around the
    // commands as raw SQL, so a list cannot rely on being told of a change. Opening b2 at 12, for
    // example, makes the later books of its series new without touching their rows.
    const std::vector<Write> writes{
        {"a rating by command", [&] { answer("lib_set_rating", {{"bookIds", {"b3"}}, {"rating", 4}}); }},
        {"a tag", [&] { test::exec(core, "INSERT INTO book_tags (book_id, tag) VALUES ('b3', 'x')"); }},
        {"an opening that makes later books new", [&] { test::exec(core, "UPDATE books SET last_opened = 12 WHERE id = 'b2'"); }},
        {"a book trashed", [&] { test::exec(core, "UPDATE books SET deleted_at = 9 WHERE id = 'b4'"); }},
        {"a book and its tags deleted", [&] { test::exec(core, "DELETE FROM books WHERE id = 'b1'"); }},
        {"another connection", [&] { elsewhere("UPDATE books SET title = 'Renamed' WHERE id = 'b0'"); }},
        {"a write listed inside its transaction and rolled back",
         [&] {
             // The list is asked inside the open transaction and must show the draft title. Rows
             // kept from that moment must not survive the rollback, or "Draft" would still be
             // listed; afterwards the list is the same as before, hence the false below.
             test::exec(core, "BEGIN");
             test::exec(core, "UPDATE books SET title = 'Draft' WHERE id = 'b0'");
             EXPECT_NE(answer("lib_list", {{"q", json::object()}}).find("Draft"), std::string::npos);
             test::exec(core, "ROLLBACK");
         },
         false},
        {"a book put in a private collection",
         [&] { test::exec(core, "INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'b0', 2)"); }},
        {"the private shelf unlocked", [&] { set_secret_unlocked(true); }},
        {"the private shelf locked", [&] { set_secret_unlocked(false); }},
    };
    // As start-up reads it, before the first list.
    warm_library_list(std::shared_ptr<core::Core>(&core, [](core::Core*) {}));
    // The pointer shares no ownership: the core lives on the stack, so the deleter does nothing.
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        // The lists before the write, each asked twice: the second is made from kept rows.
        answer("lib_new_arrivals", json::object());
        const std::string before = answer("lib_list", {{"q", json::object()}});
        // Comparing every view before the write as well shows that the kept rows were right to
        // begin with, so a mismatch afterwards is due to the write.
        for (const auto& [args, q] : views) EXPECT_EQ(answer("lib_list", {{"q", args}}), fresh(q)) << args.dump();
        w.run();
        const std::string after = answer("lib_list", {{"q", json::object()}});
        // Guards the test itself: a write that changed nothing would let stale rows pass as fresh
        // ones.
        EXPECT_EQ(after != before, w.changes);
        // Asked twice because the first list after a write may read anew while the second can come
        // from what that read kept.
        for (const auto& [args, q] : views)
            for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(answer("lib_list", {{"q", args}}), fresh(q)) << args.dump();
    }
    set_secret_unlocked(false);

    // Two libraries written alike list their own books.
    test::TestCore first, second;
    test::insert_book(*first.core, {.id = "only-first", .path = "/a/1.epub"});
    test::insert_book(*second.core, {.id = "only-second", .path = "/a/1.epub"});
    // Both libraries have had the same number and kind of writes, so rows told apart only by such
    // counts would be mixed up. Returning to the first after the second catches rows kept for the
    // wrong core.
    for (const auto* lib : {&first, &second, &first})
        for (int twice = 0; twice < 2; ++twice) {
            auto r = app::call_command(*lib->core, "lib_list", {{"q", json::object()}});
            ASSERT_TRUE(r) << r.error();
            const json items = app::answer_value(std::move(*r));
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0]["id"], lib == &first ? "only-first" : "only-second");
        }
}
