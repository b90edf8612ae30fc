/*
 * Checks how a row of the books table becomes a Book, and how a Book or BookListItem becomes JSON.
 * The database tests build a fresh TestCore, put one row in through the local insert helper, then
 * read it back with book_by_id. The serializer tests skip the database and fill the structs by
 * hand. Two JSON paths are covered, a tree built by the serialize functions and text produced
 * directly by the json_text functions, and the last test holds them to identical bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/book.h"
#include "core/book_json.h"
#include "core/core.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::ordered_json;

namespace {

// Order matters here: the tests compare this list with the serialized keys in sequence, so moving
// a key in the serializer fails them even if no value changes.
const std::vector<std::string> k_book_keys{"id",       "path",     "title",    "author",   "series",     "volume",
                                           "format",   "kind",     "size",     "addedAt",  "lastOpened", "progress",
                                           "position", "finished", "favorite", "shelf"};

// Adds a single book with a fixed id, then runs extra_sql to put columns into states the insert
// doesn't set. The UPDATE statements passed in have no WHERE clause, so they touch every row in
// books.
void insert(core::Core& core, std::string_view extra_sql) {
    test::insert_book(
        core, {.id = "0123456789abcdef", .path = "/lib/a.epub", .title = "A", .added_at = 1700000000000, .size = 10});
    if (!extra_sql.empty()) test::exec(core, std::string(extra_sql));
}

}  // namespace

TEST(BookRecord, NeverOpenedBookReadsWithNullsInKeyOrder) {
    test::TestCore tc;
    insert(*tc.core, "");
    core::Book b = core::book_by_id(*tc.core, "0123456789abcdef");
    EXPECT_FALSE(b.last_opened);
    EXPECT_FALSE(b.position);
    EXPECT_EQ(b.progress, 0.0);
    EXPECT_FALSE(b.finished);
    ordered_json j = core::serialize_book(b);
    EXPECT_EQ(test::keys_of(j), k_book_keys);
    // Comparing the whole text also pins number formatting: progress is a double and prints as
    // 0.0, while size prints as the integer 10.
    EXPECT_EQ(j.dump(),
              R"({"id":"0123456789abcdef","path":"/lib/a.epub","title":"A","author":null,"series":null,"volume":null,)"
              R"("format":"epub","kind":"text","size":10,"addedAt":1700000000000,"lastOpened":null,"progress":0.0,)"
              R"("position":null,"finished":false,"favorite":false,"shelf":null})");
}

TEST(BookRecord, ColumnConversions) {
    test::TestCore tc;
    // Volume and progress are given as integers but must read back as doubles, and finished = 2
    // shows that a value other than 1 still counts as true.
    insert(*tc.core, "UPDATE books SET volume = 3, finished = 2, progress = 1, shelf = 'manga', last_opened = 5");
    core::Book b = core::book_by_id(*tc.core, "0123456789abcdef");
    // ASSERT stops the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(b.volume);
    EXPECT_EQ(*b.volume, 3.0);
    EXPECT_TRUE(b.finished);
    EXPECT_EQ(b.progress, 1.0);
    EXPECT_EQ(b.shelf, "manga");
    EXPECT_EQ(b.last_opened, 5);
}

TEST(BookRecord, WrongStorageClassFailsNamingThePosition) {
    test::TestCore tc;
    insert(*tc.core, "UPDATE books SET size = 'big'");
    try {
        core::book_by_id(*tc.core, "0123456789abcdef");
        // Reached only if the read didn't throw. An exception of another type passes the catch
        // below and gtest reports it as a failure.
        FAIL();
    } catch (const core::DbError& e) {
        // Positions count from zero: id is 0, path is 1, and so on to size at 8.
        EXPECT_NE(std::string(e.what()).find("index: 8"), std::string::npos) << e.what();
    }
}

TEST(BookRecord, MissingIdIsBookNotFound) {
    test::TestCore tc;
    // The same missing id has two outcomes: the select returns an empty result, while book_by_id
    // throws Failure.
    EXPECT_FALSE(tc.core->with_db([](core::Database& db) { return core::select_book_by_id(db, "nope"); }));
    try {
        core::book_by_id(*tc.core, "nope");
        FAIL();
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "book not found");
    }
}

TEST(BookRecord, FloatsRoundTripAndNonFiniteIsNull) {
    core::Book b;
    b.progress = 0.1 + 0.2;
    b.volume = 1.5;
    ordered_json j = core::serialize_book(b);
    // 0.1 + 0.2 isn't exactly 0.3, so a writer that rounded to fewer digits would parse back to a
    // different double.
    EXPECT_EQ(ordered_json::parse(j.dump())["progress"].get<double>(), 0.1 + 0.2);
    EXPECT_NE(j.dump().find(R"("progress":0.30000000000000004)"), std::string::npos) << j.dump();
    EXPECT_NE(j.dump().find(R"("volume":1.5)"), std::string::npos);
    b.progress = std::numeric_limits<double>::quiet_NaN();
    b.volume = std::numeric_limits<double>::infinity();
    j = core::serialize_book(b);
    // The tree itself must hold null. The library's dump prints a non-finite number as null
    // anyway, so checking only the text would miss a NaN left in the tree.
    EXPECT_TRUE(j["progress"].is_null());
    EXPECT_TRUE(j["volume"].is_null());
}

TEST(BookRecord, ListItemAddsItsFiveExtrasInOrder) {
    core::BookListItem item;
    item.book.id = "x";
    item.rating = 4;
    item.tags = {"b", "a"};
    item.is_new = true;
    ordered_json j = core::serialize_book_list_item(item);
    auto keys = k_book_keys;
    // The extras follow the book's own keys, in this order.
    for (const char* k : {"rating", "tags", "isNew", "secret", "deletedAt"}) keys.push_back(k);
    EXPECT_EQ(test::keys_of(j), keys);
    // Tags keep the order they were given in, "b" before "a", without sorting.
    EXPECT_EQ(j["tags"], ordered_json({"b", "a"}));
    EXPECT_TRUE(j["deletedAt"].is_null());
    item.deleted_at = 9;
    EXPECT_EQ(core::serialize_book_list_item(item)["deletedAt"], 9);
}

// The list writers give exactly the text the bridges used to dump from the trees: every optional
// key set and unset, non-ASCII text, every escape, invalid UTF-8 and non-finite numbers.
TEST(BookRecord, ListWritersMatchTheTreeDumpByteForByte) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        core::BookListItem item;
    };
    auto book = [](std::string title) {
        core::BookListItem it;
        it.book.id = "0123456789abcdef";
        it.book.path = "/lib/a.epub";
        it.book.title = std::move(title);
        it.book.format = "epub";
        it.book.kind = "text";
        return it;
    };
    std::vector<Case> cases;
    cases.push_back({"all optional keys absent", book("Plain")});
    {
        auto it = book("전지적 독자 시점 — 第1章 «ça» 😀");
        it.book.author = "Ünïcödé Åuthor";
        it.book.series = "시리즈";
        it.book.volume = 3;
        it.book.size = 123456789012345;
        it.book.added_at = -5;
        it.book.last_opened = 1700000000000;
        it.book.progress = 0.1 + 0.2;
        it.book.position = R"({"chapter":3,"offset":0.25})";
        it.book.finished = true;
        it.book.favorite = true;
        it.book.shelf = "comic";
        it.rating = 5;
        it.tags = {"A", "a", "태그", ""};
        it.is_new = true;
        it.secret = true;
        // The lowest 64-bit value has no positive counterpart, so a writer that negates before
        // printing digits would overflow.
        it.deleted_at = INT64_MIN;
        cases.push_back({"all optional keys set, non-ASCII", it});
    }
    {
        std::string controls;
        for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
        auto it = book("q\"uote \\ back /slash " + controls + "\x7f");
        it.book.path = "C:\\Books\\a\tb.epub";
        it.tags = {"\n", "\"\\"};
        cases.push_back({"escapes and control characters", it});
    }
    {
        auto it = book("bad \xff byte, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80, high \xf4\x90\x80\x80 end");
        // The explicit length of 10 keeps the embedded NUL; without it the string would end after
        // "nul".
        it.book.author = std::string("nul\0inside", 10);
        it.tags = {"\x80", "ok"};
        cases.push_back({"invalid UTF-8 is replaced as the tree dump replaces it", it});
    }
    for (double v : {inf, -inf, nan, -0.0, 1e300, 5e-324, 1.0 / 3, 2.0, 123456789.0, -1.5e-7}) {
        auto it = book("numbers");
        it.book.volume = v;
        it.book.progress = v;
        cases.push_back({"numbers", it});
    }

    // Compact output with non-ASCII left unescaped. The replace handler substitutes U+FFFD for
    // invalid UTF-8, where the default handler would throw.
    auto dump = [](const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
    auto text = [](const core::JsonBytes& b) { return std::string(b.begin(), b.end()); };
    std::vector<core::BookListItem> items;
    std::vector<core::Book> books;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(core::book_list_items_json_text({c.item})), dump(core::serialize_book_list_items({c.item})));
        EXPECT_EQ(text(core::books_json_text({c.item.book})), dump(core::serialize_books({c.item.book})));
        items.push_back(c.item);
        books.push_back(c.item.book);
    }
    // The loop only wrote one-element lists; writing all cases together also checks the separators
    // between elements.
    EXPECT_EQ(text(core::book_list_items_json_text(items)), dump(core::serialize_book_list_items(items)));
    EXPECT_EQ(text(core::books_json_text(books)), dump(core::serialize_books(books)));
    EXPECT_EQ(text(core::book_list_items_json_text({})), "[]");
    EXPECT_EQ(text(core::books_json_text({})), "[]");
}
