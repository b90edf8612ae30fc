/*
 * Covers the book list from its text helpers up to the finished JSON. Rows are read from the
 * database by query and filter into a BookRows object, sorted there through an order of row
 * numbers, and then written out as books or list items. The tests check who is visible, what
 * filters and searches match, and how ties and gaps are sorted. Others inspect SQLite's query
 * plans and confirm that writing the items does not alter later answers.
 */
#include "library/list/books_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/book_rows.h"
#include "core/visibility.h"
#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::library {
namespace {

using test::exec;
using test::insert_book;


class BooksListTest : public ::testing::Test {
protected:
    test::TestCore tc;
    core::Core& core = *tc.core;
    // The list builder's titles: the rows read, then put in the sort's order.
    std::vector<std::string> list(std::string_view query, std::string_view filter, std::string_view sort,
                                  std::string_view order = "") {
        auto rows = core::BookRows::acquire();
        core.with_db([&](core::Database& db) { read_book_list_rows(*rows, db, query, filter, false); });
        // Sorting works on the rows already read, after the database call has ended.
        sort_book_list(*rows, sort, parse_book_sort(sort, order));
        std::vector<std::string> out;
        // The order holds row numbers, and the titles are copied into strings so that the result
        // outlasts the rows.
        for (const std::uint32_t i : rows->order()) out.emplace_back(rows->text(rows->row(i).title));
        return out;
    }
    // The unlocked state is not tied to a core, so it is reset here to keep it from leaking into
    // the next test.
    void TearDown() override { core::set_secret_unlocked(false); }
};

TEST(EscapeLike, EscapesTheEscapeFirst) {
    // If the backslash were escaped last, the ones just added before % and _ would be doubled and
    // the wildcards would work again.
    EXPECT_EQ(escape_like(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
    EXPECT_EQ(escape_like(""), "");
}

TEST(ParseBookSort, OrderWordOrTheKeysDefault) {
    // An explicit "asc" or "desc" overrides the key's default. An unknown word such as "x" falls
    // back to it, which is descending for "recent", and an unknown or empty key sorts ascending.
    struct Case {
        const char* sort;
        const char* order;
        bool desc;
    } cases[] = {{"added", "", true},     {"recent", "x", true},   {"progress", "DESC", true}, {"rating", "", true},
                 {"title", "", false},    {"author", "", false},   {"other", "", false},       {"title", "desc", true},
                 {"added", "asc", false}, {"", "", false}};
    for (const auto& c : cases) EXPECT_EQ(parse_book_sort(c.sort, c.order), c.desc) << c.sort << " " << c.order;
}

TEST_F(BooksListTest, VisibilityRule) {
    insert_book(core, {.id = "1", .path = "/l/plain.epub", .title = "Plain"});
    insert_book(core, {.id = "2", .path = "/l/hidden.epub", .title = "Hidden"});
    insert_book(core, {.id = "3", .path = "/l/trash.epub", .title = "Trash"});
    insert_book(core, {.id = "4", .path = "/l/secret.epub", .title = "Secret"});
    insert_book(core, {.id = "5", .path = "/l/incoll.epub", .title = "InSecretCollection"});
    insert_book(core, {.id = "6", .path = "/l/openc.epub", .title = "InOpenCollection"});
    exec(core, "UPDATE books SET hidden = 1 WHERE id = '2'");
    exec(core, "UPDATE books SET deleted_at = 5 WHERE id = '3'");
    exec(core, "UPDATE books SET secret = 1 WHERE id = '4'");
    exec(core, "INSERT INTO collections (id, name, created_at, secret) VALUES (1, 's', 0, 1), (2, 'o', 0, 0)");
    // Book 5 is in both the secret and the open collection. Membership in the secret one decides,
    // so it stays out of the list while locked.
    exec(core, "INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, '5', 0), (2, '6', 0), (2, '5', 0)");
    EXPECT_EQ(list("", "all", "title"), (std::vector<std::string>{"InOpenCollection", "Plain"}));
    // A search must not reveal locked books: two titles contain "Secret", and neither is returned.
    EXPECT_EQ(list("Secret", "all", "title"), (std::vector<std::string>{}));
    // The shared SQL condition is counted directly, to confirm that it agrees with the two books
    // the list shows.
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM books WHERE " + std::string(core::visible_books_filter())), 2);
    // Unlocking adds the secret book and the one in the secret collection; the hidden and trashed
    // ones stay out.
    core::set_secret_unlocked(true);
    EXPECT_EQ(list("", "all", "title"), (std::vector<std::string>{"InOpenCollection", "InSecretCollection", "Plain", "Secret"}));

    // get_book sees every row, the trashed one included.
    auto r = app::call_command(core, "get_book", {{"id", "3"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["title"], "Trash");
    EXPECT_EQ(r->size(), 16u);
    EXPECT_FALSE(app::call_command(core, "get_book", {{"id", "nope"}}).has_value());
}

TEST_F(BooksListTest, Filters) {
    insert_book(core, {.id = "1", .path = "/l/reading.epub", .title = "Reading"});
    insert_book(core, {.id = "2", .path = "/l/unread.epub", .title = "Unread"});
    insert_book(core, {.id = "3", .path = "/l/done.epub", .title = "Done"});
    insert_book(core, {.id = "4", .path = "/l/comic.cbz", .title = "Comic", .kind = "comic", .format = "cbz"});
    insert_book(core, {.id = "5", .path = "/l/scan.pdf", .title = "ShelvedComic", .kind = "pdf", .format = "pdf"});
    exec(core, "UPDATE books SET progress = 0.3 WHERE id = '1'");
    exec(core, "UPDATE books SET finished = 1, progress = 1, favorite = 1 WHERE id = '3'");
    // The chosen shelf takes precedence over the file's kind, so this PDF is listed under "comic"
    // and the "pdf" filter comes back empty.
    exec(core, "UPDATE books SET shelf = 'comic' WHERE id = '5'");
    using V = std::vector<std::string>;
    struct Case {
        const char* filter;
        V titles;
    } cases[] = {
        {"reading", {"Reading"}},
        {"unread", {"Comic", "ShelvedComic", "Unread"}},
        {"finished", {"Done"}},
        {"favorite", {"Done"}},
        {"comic", {"Comic", "ShelvedComic"}},
        {"pdf", {}},
        {"text", {"Done", "Reading", "Unread"}},
        {"all", {"Comic", "Done", "Reading", "ShelvedComic", "Unread"}},
        {"", {"Comic", "Done", "Reading", "ShelvedComic", "Unread"}},
        {"PDF", {"Comic", "Done", "Reading", "ShelvedComic", "Unread"}},
    };
    // Filter names are matched by exact case: "PDF" is unknown and, like the empty filter, lists
    // the whole visible library.
    for (const auto& c : cases) EXPECT_EQ(list("", c.filter, "title"), c.titles) << c.filter;
}

TEST_F(BooksListTest, SearchMatchesLiterallyAndByInitialConsonants) {
    insert_book(core, {.id = "1", .path = "/l/a.epub", .title = "100% Pure"});
    insert_book(core, {.id = "2", .path = "/l/b.epub", .title = "snake_case"});
    // The backslash is in the path and not in the title, so finding this book shows that paths are
    // searched too.
    insert_book(core, {.id = "3", .path = "/l/back\\slash.epub", .title = "Other"});
    insert_book(core, {.id = "4", .path = "/l/c.epub", .title = "1000 Pure"});
    insert_book(core, {.id = "5", .path = "/l/d.epub", .title = "봄 여름"});
    insert_book(core, {.id = "6", .path = "/l/e.epub", .title = "Spring"});
    // The initial consonants of 봄 여름 are stored in a column of their own; the test fills it by
    // hand.
    exec(core, "UPDATE books SET title_chosung = 'ㅂㅇㄹ' WHERE id = '5'");
    // This author also begins with syllables whose initials are ㅂㅇ, which lets the test show that
    // a search by initials does not look at authors.
    exec(core, "UPDATE books SET author = '봄의 작가' WHERE id = '6'");
    using V = std::vector<std::string>;
    // If % acted as a wildcard, "1000 Pure" would match here as well.
    EXPECT_EQ(list("0%", "all", "title"), (V{"100% Pure"}));
    EXPECT_EQ(list("e_c", "all", "title"), (V{"snake_case"}));
    EXPECT_EQ(list("\\", "all", "title"), (V{"Other"}));
    EXPECT_EQ(list("  \t ", "all", "title"), list("", "all", "title"));
    // The spaces around the query are trimmed and letter case is ignored.
    EXPECT_EQ(list(" pure ", "all", "title"), (V{"100% Pure", "1000 Pure"}));
    EXPECT_EQ(list("ㅂㅇ", "all", "title"), (V{"봄 여름"}));    // initial consonants: titles only
    EXPECT_EQ(list("봄", "all", "title"), (V{"Spring", "봄 여름"}));  // syllables: four columns
    EXPECT_EQ(list("봄ㅇ", "all", "title"), (V{"봄 여름"}));     // mixed: the whole key
}

TEST_F(BooksListTest, SortOrders) {
    insert_book(core, {.id = "1", .path = "/l/1.epub", .title = "Vol 10"});
    insert_book(core, {.id = "2", .path = "/l/2.epub", .title = "Vol 2"});
    insert_book(core, {.id = "3", .path = "/l/3.epub", .title = "Anon"});
    insert_book(core, {.id = "4", .path = "/l/4.epub", .title = "Zed"});
    exec(core, "UPDATE books SET author = 'Bea' WHERE id IN ('1', '2')");
    exec(core, "UPDATE books SET author = 'al' WHERE id = '4'");
    // The ids double as the time added, so "added" must list the books from 4 down to 1.
    exec(core, "UPDATE books SET added_at = CAST(id AS INTEGER)");
    exec(core, "UPDATE books SET last_opened = 50 WHERE id = '1'");
    exec(core, "UPDATE books SET last_opened = 60 WHERE id = '3'");
    exec(core, "UPDATE books SET progress = 0.5 WHERE id = '2'");
    exec(core, "UPDATE books SET progress = 0.9 WHERE id = '4'");
    exec(core, "UPDATE books SET finished = 1, progress = 1 WHERE id = '1'");
    using V = std::vector<std::string>;
    // Numbers inside titles compare by value, so "Vol 2" comes before "Vol 10".
    EXPECT_EQ(list("", "all", "title"), (V{"Anon", "Vol 2", "Vol 10", "Zed"}));
    EXPECT_EQ(list("", "all", "title", "desc"), (V{"Zed", "Vol 10", "Vol 2", "Anon"}));
    // Authors compare without regard to case, so "al" precedes "Bea", and books of one author
    // follow their titles. In descending order the titles are reversed too, but the book without
    // an author stays last both ways.
    EXPECT_EQ(list("", "all", "author"), (V{"Zed", "Vol 2", "Vol 10", "Anon"}));
    EXPECT_EQ(list("", "all", "author", "desc"), (V{"Vol 10", "Vol 2", "Zed", "Anon"}));
    EXPECT_EQ(list("", "all", "added"), (V{"Zed", "Anon", "Vol 2", "Vol 10"}));
    // Books with an opening time come first, the latest at 60 before the one at 50; the unopened
    // ones follow.
    EXPECT_EQ(list("", "all", "recent"), (V{"Anon", "Vol 10", "Zed", "Vol 2"}));
    // Books in progress lead, 0.9 before 0.5. The finished book comes after them despite its
    // progress of 1, and the unstarted one is last.
    EXPECT_EQ(list("", "all", "progress"), (V{"Zed", "Vol 2", "Vol 10", "Anon"}));

    // Through the command: the default direction, Book objects in that order.
    auto r = app::call_command(core, "list_books", {{"query", ""}, {"filter", "all"}, {"sort", "title"}});
    ASSERT_TRUE(r.has_value());
    *r = app::answer_value(std::move(*r));
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[1]["title"], "Vol 2");
    // The first key must be "id", so the field order of a book object is checked along with its
    // values.
    EXPECT_EQ((*r)[1].begin().key(), "id");
    EXPECT_FALSE(app::call_command(core, "list_books", {{"query", ""}, {"filter", 1}, {"sort", "title"}}).has_value());
}

// A list's statements read the table in its own order, a part by its range of rowids, in both
// shelf states, filtered or searched: no statement sorts its rows in a temporary tree, and a
// part looks up only its own rows. The library is shaped like a real one (few books in the
// trash) and analysed, as the program's start does.
TEST_F(BooksListTest, ListStatementsReadInRowidOrder) {
    core.with_db([&](core::Database& db) {
        // A single transaction holds the 500 inserts, and it is committed before ANALYZE gathers
        // the statistics the query planner uses.
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, title, format, kind, size, added_at, last_opened, progress, finished, "
            "deleted_at) VALUES (?1, ?2, ?3, 'epub', 'text', 1, ?4, ?5, ?6, ?7, ?8)");
        for (int i = 0; i < 500; ++i) {
            // The statement is reused, so it has to be reset before new values can be bound.
            ins.reset();
            // A third of the books have no opening time, and those at 0, 100, 200, 300 and 400 are
            // in the trash, five of 500. These proportions shape the statistics and with them the
            // plan that SQLite picks.
            ins.bind_all("b" + std::to_string(i), "/lib/" + std::to_string(i) + ".epub", "T" + std::to_string(i),
                         std::int64_t(i), i % 3 ? std::optional<std::int64_t>(i) : std::nullopt, (i % 10) / 10.0,
                         i % 7 == 0, i % 100 == 0 ? std::optional<std::int64_t>(i) : std::nullopt)
                .run();
        }
        tx.commit();
        db.exec("ANALYZE");
    });
    // Two lock states, three filters, search on or off, and whole or part give 24 statements to
    // check.
    for (bool unlocked : {false, true})
        for (const char* filter : {"all", "reading", "text"})
            for (SearchKind search : {SearchKind::None, SearchKind::Text})
                for (bool part : {false, true}) {
                    const std::string sql = book_list_sql(unlocked, filter, search, ", rating", part);
                    std::string plan;
                    core.with_db([&](core::Database& db) {
                        // EXPLAIN QUERY PLAN describes the statement without running it, and
                        // column 3 holds the readable text of a step.
                        auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
                        // The pattern is bound for a searched list alone, since binding a
                        // parameter the statement does not have is an error in SQLite.
                        if (search != SearchKind::None) st.bind(1, "%x%");
                        while (st.step()) plan += st.text(3) + "\n";
                    });
                    // SQLite reports a separate sorting step as a temporary B-tree, so these words
                    // must not appear in the plan.
                    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
                    if (part) EXPECT_NE(plan.find("rowid>? AND rowid<?)"), std::string::npos) << sql << "\n" << plan;
                }
}

// A list's rows write their items once, in place of their records: every answer made from the
// rows afterwards, in any order, is what it was before.
TEST_F(BooksListTest, RowsAnswerAlikeOnceTheirItemsAreWritten) {
    // The quotes, the Korean text and the tab in the third title pass through JSON escaping, where
    // a second way of writing the rows would most easily differ.
    insert_book(core, {.id = "1", .path = "/l/a.epub", .title = "Quote \"1\"", .rating = 3, .author = "저자"});
    insert_book(core, {.id = "2", .path = "/l/b.epub", .title = "책 2"});
    insert_book(core, {.id = "3", .path = "/l/c.epub", .title = "Tab\tthree", .secret = true});
    // The third book is secret, so without unlocking only two rows would be read.
    core::set_secret_unlocked(true);
    auto rows = core::BookRows::acquire();
    core.with_db([&](core::Database& db) { read_book_list_rows(*rows, db, "", "all", true); });
    auto text = [](const core::JsonBytes& b) { return std::string(b.begin(), b.end()); };
    std::vector<std::string> records, items;
    // Records and items are captured one by one before the first whole-list answer, because that
    // answer replaces the stored records with written items.
    for (std::uint32_t i = 0; i < rows->size(); ++i) {
        records.push_back(rows->record(i).dump());
        items.push_back(rows->list_item(i).dump());
    }
    const std::string books = text(rows->books_json_text());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(text(rows->list_items_json_text()), "[" + items[0] + "," + items[1] + "," + items[2] + "]");
    std::reverse(rows->order().begin(), rows->order().end());
    // Reversing the order moves the items in the answer, while row numbers still name the same
    // books.
    EXPECT_EQ(text(rows->list_items_json_text()), "[" + items[2] + "," + items[1] + "," + items[0] + "]");
    rows->order().resize(1);
    // After the reversal the first entry is row 2, so cutting the order to one leaves the third
    // item.
    EXPECT_EQ(text(rows->list_items_json_text()), "[" + items[2] + "]");
    rows->order().clear();
    EXPECT_EQ(text(rows->list_items_json_text()), "[]");
    // The original order can be rebuilt even after it was cleared, because the rows themselves
    // were kept.
    rows->restore_read_order();
    EXPECT_EQ(text(rows->books_json_text()), books);
    for (std::uint32_t i = 0; i < rows->size(); ++i) {
        // Records and items read singly must also match, byte for byte, what they gave before the
        // items were written.
        EXPECT_EQ(rows->record(i).dump(), records[i]);
        EXPECT_EQ(rows->list_item(i).dump(), items[i]);
    }
    // A mark made after the items were written shows in the next answer.
    rows->mark_new(1);
    const std::string marked = text(rows->list_items_json_text());
    EXPECT_NE(marked.find(R"("title":"책 2")"), std::string::npos);
    EXPECT_EQ(rows->list_item(1).at("isNew"), true);
    EXPECT_EQ(marked, "[" + items[0] + "," + rows->list_item(1).dump() + "," + items[2] + "]");
}

}  // namespace
}  // namespace orvel::library
