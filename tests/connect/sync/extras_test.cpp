/*
 * Checks how rows of extra per-book tables, here reading_sessions, travel between devices.
 * Collecting turns local rows into JSON records that name the book by content fingerprint, merging
 * adds a peer's records under keys not yet held, and applying inserts what the database lacks for
 * a book with that content. The fixture keeps the two fingerprint maps that join these steps: book
 * id to fingerprint for collecting, fingerprint to book ids for applying.
 */
#include "connect/sync/extras.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::connect::sync {
namespace {

using nlohmann::json;

class SyncExtrasTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TestCore tc;
    // A reference into tc, so it has to stay declared after it.
    core::Core& core = *tc.core;
    FpByBook fp_by_book;
    BooksByFp books_by_fp;

    // Without a fingerprint the book exists in the database but in neither map, as a book that
    // takes no part in the sync.
    void book(const std::string& id, std::optional<std::string> fp) {
        test::insert_book(core, test::BookRow{.id = id, .path = (dir / id).string()});
        if (!fp) return;
        fp_by_book[id] = *fp;
        books_by_fp[*fp].push_back(id);
    }
    // Pages, progress and updated_at are fixed to the values row() uses, so a stored session and a
    // record can match in full.
    void session(const std::string& book_id, const std::string& day, std::int64_t seconds) {
        test::exec(core,
                   "INSERT INTO reading_sessions (day, book_id, seconds, pages, progress, updated_at) "
                   "VALUES (?1, ?2, ?3, 3, 0.5, 1000)",
                   day, book_id, seconds);
    }
    SyncExtras collect() {
        return core.with_db([&](core::Database& db) { return collect_sync_extras(db, fp_by_book); });
    }
    // Returns the number of rows inserted. A throw would skip the commit and leave nothing behind;
    // local holds the records this device already had.
    std::uint64_t apply(const SyncExtras& merged, const SyncExtras& local = {}) {
        return core.with_db([&](core::Database& db) {
            core::Transaction tx(db);
            const auto n = sync_extras(db, merged, local, books_by_fp);
            tx.commit();
            return n;
        });
    }
    json sessions() {
        return test::query_rows(core,
                                "SELECT day, book_id, seconds, pages, progress, updated_at FROM reading_sessions "
                                "ORDER BY day, book_id");
    }
};

json row(const std::string& fp, const std::string& day, std::int64_t seconds) {
    return {{"bookFp", fp}, {"day", day}, {"pages", 3}, {"progress", 0.5}, {"seconds", seconds}, {"updated_at", 1000}};
}

TEST_F(SyncExtrasTest, CarriedColumnsLeaveOutTheBookAndIntegerKeys) {
    // An integer primary key is a row number of one database and means nothing on another, so it
    // is dropped in either spelling; a text key is data and stays. Book_Id does not count as
    // book_id, so that table gives nullopt, as a missing one does.
    test::exec(core,
               "CREATE TABLE t_int (id INTEGER PRIMARY KEY, book_id TEXT, a TEXT);"
               "CREATE TABLE t_lower (id integer primary key, b TEXT, book_id TEXT);"
               "CREATE TABLE t_text_key (k TEXT PRIMARY KEY, book_id TEXT);"
               "CREATE TABLE t_no_book (x TEXT, Book_Id TEXT)");
    const std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> cases = {
        {"reading_sessions", std::vector<std::string>{"day", "seconds", "pages", "progress", "updated_at"}},
        {"t_int", std::vector<std::string>{"a"}},
        {"t_lower", std::vector<std::string>{"b"}},
        {"t_text_key", std::vector<std::string>{"k"}},
        {"t_no_book", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& [table, want] : cases)
        EXPECT_EQ(core.with_db([&](core::Database& db) { return extra_table_columns(db, table); }), want) << table;
}

TEST_F(SyncExtrasTest, RowsAreKeyedByContentAndValues) {
    book("b1", "100-f");
    book("copy", "100-f");
    book("hidden", std::nullopt);
    session("b1", "2026-01-02", 120);
    session("copy", "2026-01-02", 120);  // same content, same values: one row
    session("copy", "2026-01-03", 60);
    session("hidden", "2026-01-02", 30);
    // Four sessions become two records: the two of 120 seconds fall together, and the hidden book
    // has no fingerprint to be named by.
    const SyncExtras got = collect();
    ASSERT_EQ(got.size(), 1u);
    const auto& rows = got.at("reading_sessions");
    ASSERT_EQ(rows.size(), 2u);
    // The digest of {"day":"2026-01-02","pages":3,"progress":0.5,"seconds":120,"updated_at":1000}.
    const auto it = rows.find("100-f:392e9fa4ff1220aab986");
    // The key is the fingerprint, a colon and 20 hex digits. The digest covers the carried columns
    // without bookFp, which is in the key already.
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->second.dump(), R"({"bookFp":"100-f","day":"2026-01-02","pages":3,"progress":0.5,"seconds":120,"updated_at":1000})");
    // Without fingerprints the result has no entry for the table at all, not an empty one.
    fp_by_book.clear();
    EXPECT_TRUE(collect().empty());
}

TEST_F(SyncExtrasTest, FirstRowSeenUnderAKeyStays) {
    // The first to claim a key keeps it: k1 stays "own", and k2 stays with the first peer when a
    // third offers it. Unknown tables are merged too, although applying passes over them.
    SyncExtras merged{{"reading_sessions", {{"k1", json{{"v", "own"}}}}}};
    merge_sync_extras(merged, {{"reading_sessions", {{"k1", json{{"v", "peer"}}}, {"k2", json{{"v", "peer"}}}}},
                               {"unknown_table", {{"k", json{{"v", 1}}}}}});
    merge_sync_extras(merged, {{"reading_sessions", {{"k2", json{{"v", "third"}}}}}});
    EXPECT_EQ(merged.at("reading_sessions").at("k1")["v"], "own");
    EXPECT_EQ(merged.at("reading_sessions").at("k2")["v"], "peer");
    EXPECT_EQ(merged.at("unknown_table").size(), 1u);
}

TEST_F(SyncExtrasTest, OnlyMissingRowsGoInAndBadRowsAloneAreLeftOut) {
    book("b1", "100-f");
    book("copy", "100-f");
    book("b2", "200-g");
    session("b2", "2026-01-05", 10);
    // Makes one insert fail inside the transaction; the rows after it must still go in.
    test::exec(core,
               "CREATE TRIGGER refuse BEFORE INSERT ON reading_sessions WHEN NEW.day = '2026-01-09' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    json no_updated = row("100-f", "2026-01-01", 1);
    no_updated.erase("updated_at");
    json extra_member = row("100-f", "2026-01-04", 4);
    extra_member["colour"] = "red";
    // The record's own book_id must not steer the row: it belongs to b1, the first book with
    // content 100-f, not to b2.
    extra_member["book_id"] = "b2";
    SyncExtras merged{{"reading_sessions",
                       {{"a", no_updated},
                        {"b", row("100-f", "2026-01-09", 9)},    // the trigger refuses it
                        {"c", row("100-f", "2026-01-02", 2)},    // the first copy only
                        {"d", extra_member},                     // unknown members ignored
                        {"e", row("200-g", "2026-01-05", 99)},   // that day is held already
                        {"f", row("300-none", "2026-01-06", 6)},  // no such content here
                        {"g", json::object()},
                        {"h", json::array({1})},
                        {"i", json{{"day", "2026-01-07"}, {"bookFp", 5}}},
                        {"own", row("200-g", "2026-01-08", 8)}}},
                     {"unknown_table", {{"x", row("100-f", "2026-01-01", 1)}}}};
    // The key alone marks the row as this device's own, so 2026-01-08 is not inserted again even
    // though it is absent from the table.
    SyncExtras local{{"reading_sessions", {{"own", json::object()}}}};
    // Only c and d go in. Row a lacks a carried column, and g, h and i are malformed.
    EXPECT_EQ(apply(merged, local), 2u);
    EXPECT_EQ(sessions(), json::parse(R"([["2026-01-02","b1",2,3,0.5,1000],["2026-01-04","b1",4,3,0.5,1000],
                                          ["2026-01-05","b2",10,3,0.5,1000]])"));
    books_by_fp.clear();
    EXPECT_EQ(apply(merged), 0u);
}

TEST_F(SyncExtrasTest, ValuesAreBoundByTheirJsonType) {
    book("b1", "100-f");
    // Only listed tables are applied: the values go into a REAL column, which keeps what is
    // not a number as it came.
    const std::vector<std::pair<json, json>> cases = {
        {true, 1},
        {false, 0},
        {nullptr, nullptr},
        {json(18446744073709551615ull), 18446744073709551615.0},
        {json(-7), -7},
        {json(1.5), 1.5},
        {json::array({1, "a"}), R"([1,"a"])"},
        {json{{"k", 1}}, R"({"k":1})"},
    };
    int n = 0;
    // Booleans become 1 or 0, and arrays and objects their JSON text. 18446744073709551615 is
    // beyond a signed 64-bit integer and is stored as a floating-point number.
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value.dump());
        json r = row("100-f", "d" + std::to_string(n++), 0);
        r["progress"] = value;
        // Leaves the table empty, so that the row read back is the one just applied.
        test::exec(core, "DELETE FROM reading_sessions");
        if (value.is_null()) {
            // NOT NULL refuses it: the row is skipped, the run goes on.
            EXPECT_EQ(apply({{"reading_sessions", {{"k", r}}}}), 0u);
            continue;
        }
        EXPECT_EQ(apply({{"reading_sessions", {{"k", r}}}}), 1u);
        EXPECT_EQ(test::query_row(core, "SELECT progress FROM reading_sessions")[0], want);
    }
}

}  // namespace
}  // namespace orvel::connect::sync
