/*
 * Checks how the sync state tables turn into maps and back, using databases that the real schema
 * code opens. Most tests insert rows as raw SQL through a test core and then call a loader, so the
 * loaders are judged apart from the store functions. The last test uses a database file instead,
 * storing through one connection and loading through another. One test touches no tables: it
 * compares book records in memory, pinning how far progress may differ before two states count as
 * different.
 */
#include "connect/sync/state_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/schema.h"
#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::connect::sync {
namespace {

class SyncStateStore : public ::testing::Test {
protected:
    // Must stay declared before the reference below: members are initialized in declaration order,
    // and the reference is bound by dereferencing a pointer held in this object.
    test::TestCore tc;
    core::Core& core = *tc.core;

    // Passes the callable on to with_db and, through decltype(auto), hands back exactly the type
    // with_db returns, so a test can take a loaded map straight out of the lambda.
    template <class F>
    decltype(auto) db(F&& f) {
        return core.with_db(std::forward<F>(f));
    }
};

TEST_F(SyncStateStore, EmptyTablesLoadAsEmptyMaps) {
    db([](core::Database& d) {
        EXPECT_TRUE(load_fingerprint_cache(d).empty());
        EXPECT_TRUE(load_sync_books(d).empty());
        EXPECT_TRUE(load_sync_marks(d).empty());
    });
}

TEST_F(SyncStateStore, BookRowsLoadWithFlagsWidenedProgressAndNoTitle) {
    // No column list is given, so the values follow the table's own column order: key, progress,
    // position, last opened, finished, favorite, update time. The integer 1 must load as progress
    // 1.0, and the flag value 2 as true, since any nonzero flag counts as set.
    test::exec(core,
               "INSERT INTO connect_sync_books VALUES "
               "('10-a', 1, NULL, NULL, 2, 0, 5),"
               "('20-b', 0.25, 'ch2|p4', 1700000000000, 0, 1, -3)");
    auto books = db([](core::Database& d) { return load_sync_books(d); });
    ASSERT_EQ(books.size(), 2u);
    const BookRec a = books.at("10-a"), b = books.at("20-b");
    EXPECT_EQ(a, (BookRec{"", 1.0, std::nullopt, std::nullopt, true, false, 5}));
    EXPECT_EQ(b, (BookRec{"", 0.25, "ch2|p4", 1700000000000, false, true, -3}));
}

TEST_F(SyncStateStore, MarkKeysSplitAtTheFirstBar) {
    // The first key splits into "12-ab" and "ch1|45", because bars after the first belong to the
    // position. A key without a bar is not dropped: its row loads with both parts empty and the
    // map key unchanged.
    test::exec(core,
               "INSERT INTO connect_sync_marks VALUES "
               "('12-ab|ch1|45', 'Two bars', 7, 1, 9),"
               "('12-ab|', 'Empty position', 8, 0, 10),"
               "('no bar at all', 'None', 9, 0, 11)");
    auto marks = db([](core::Database& d) { return load_sync_marks(d); });
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks.at("12-ab|ch1|45"), (MarkRec{"12-ab", "ch1|45", "Two bars", 7, true, 9}));
    EXPECT_EQ(marks.at("12-ab|"), (MarkRec{"12-ab", "", "Empty position", 8, false, 10}));
    EXPECT_EQ(marks.at("no bar at all"), (MarkRec{"", "", "None", 9, false, 11}));
}

// One stored value of the wrong storage type fails the whole load; SQLite's column affinity
// would turn numeric-looking text into a number, so the bad texts are words.
TEST_F(SyncStateStore, AWrongStorageTypeFailsTheWholeLoad) {
    struct Case {
        const char* insert;
        int which;  // 0 cache, 1 books, 2 marks
    };
    // Each row has one bad value: words or fractions where integers belong, or a blob where text
    // belongs. A fraction such as 0.5 stays a real number even in an integer column, as it cannot
    // be converted without loss. CAST(X'FF' AS TEXT) differs from the rest: its type is text, but
    // its byte is not UTF-8.
    const Case cases[] = {
        {"INSERT INTO connect_sync_books VALUES ('f', 0.5, NULL, NULL, 0, 0, 'soon')", 1},
        {"INSERT INTO connect_sync_books VALUES ('f', 'half', NULL, NULL, 0, 0, 1)", 1},
        {"INSERT INTO connect_sync_books VALUES ('f', 0.5, X'00', NULL, 0, 0, 1)", 1},
        {"INSERT INTO connect_sync_books VALUES ('f', 0.5, NULL, 1.5, 0, 0, 1)", 1},
        {"INSERT INTO connect_sync_books VALUES (X'01', 0.5, NULL, NULL, 0, 0, 1)", 1},
        {"INSERT INTO connect_sync_books VALUES ('f', 0.5, NULL, NULL, 0.5, 0, 1)", 1},
        {"INSERT INTO connect_sync_marks VALUES ('f|p', 'l', 'yesterday', 0, 1)", 2},
        {"INSERT INTO connect_sync_marks VALUES ('f|p', CAST(X'FF' AS TEXT), 1, 0, 1)", 2},
        {"INSERT INTO connect_fingerprints VALUES ('b', 'big', 1, 'f')", 0},
        {"INSERT INTO connect_fingerprints VALUES ('b', 1, 1, X'66')", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.insert);
        // A new database for each case, or the bad row of an earlier case would make a later load
        // of the same table throw and hide a value that is wrongly accepted.
        test::TestCore fresh;
        fresh.core->with_db([&](core::Database& d) {
            d.exec(c.insert);
            // Beside a good row: the bad one fails the load instead of being skipped.
            d.exec("INSERT OR IGNORE INTO connect_sync_books VALUES ('good', 0, NULL, NULL, 0, 0, 1)");
            d.exec("INSERT OR IGNORE INTO connect_sync_marks VALUES ('good|p', 'l', 1, 0, 1)");
            d.exec("INSERT OR IGNORE INTO connect_fingerprints VALUES ('good', 1, 1, 'f')");
            switch (c.which) {
                case 0: EXPECT_THROW(load_fingerprint_cache(d), core::DbError); break;
                case 1: EXPECT_THROW(load_sync_books(d), core::DbError); break;
                default: EXPECT_THROW(load_sync_marks(d), core::DbError); break;
            }
        });
    }
}

TEST_F(SyncStateStore, SameBookStateComparesTheStateNotTitleOrTime) {
    const BookRec base{"Title", 0.5, "c1", 100, false, false, 1};
    // Applies one change to a copy of the base record, so each case differs from the base in just
    // the named fields.
    auto with = [&](auto change) {
        BookRec b = base;
        change(b);
        return b;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        BookRec other;
        bool same;
    };
    // The progress cases bracket the tolerance: a difference of 0.0000009 in either direction
    // still counts as the same state, while 0.000001 does not.
    const Case cases[] = {
        {"identical", base, true},
        {"progress 0.5000009", with([](BookRec& b) { b.progress = 0.5000009; }), true},
        {"progress 0.500001", with([](BookRec& b) { b.progress = 0.500001; }), false},
        {"progress 0.4999991", with([](BookRec& b) { b.progress = 0.4999991; }), true},
        {"progress NaN", with([&](BookRec& b) { b.progress = nan; }), false},
        {"position absent", with([](BookRec& b) { b.position.reset(); }), false},
        {"position other", with([](BookRec& b) { b.position = "c2"; }), false},
        {"last opened absent", with([](BookRec& b) { b.last_opened.reset(); }), false},
        {"last opened other", with([](BookRec& b) { b.last_opened = 101; }), false},
        {"finished", with([](BookRec& b) { b.finished = true; }), false},
        {"favorite", with([](BookRec& b) { b.favorite = true; }), false},
        {"title and time only", with([](BookRec& b) { b.title = "Other"; b.updated_at = 99; }), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_book_state(base, c.other), c.same) << c.what;
        // Neither argument is the reference one, so swapping them must not change the answer.
        EXPECT_EQ(same_book_state(c.other, base), c.same) << c.what << " (swapped)";
    }
    // NaN progress equals nothing, not even itself. Two such records therefore always count as
    // different.
    BookRec both_nan = with([&](BookRec& b) { b.progress = nan; });
    EXPECT_FALSE(same_book_state(both_nan, both_nan));
    // The tolerance also holds away from the base value: 0.3 and 0.3000005 are 0.0000005 apart and
    // match, 0.3 and 0.3002 are 0.0002 apart and do not.
    EXPECT_TRUE(same_book_state(with([](BookRec& b) { b.progress = 0.3; }), with([](BookRec& b) { b.progress = 0.3000005; })));
    EXPECT_FALSE(same_book_state(with([](BookRec& b) { b.progress = 0.3; }), with([](BookRec& b) { b.progress = 0.3002; })));
}

// What the run stores comes back as it was, survives a second start of the program, and a
// second store replaces the whole state instead of adding to it.
TEST_F(SyncStateStore, StoredStateRoundTripsThroughARealDatabaseFile) {
    test::TempDir dir;
    const auto file = dir / "library.db";
    const std::map<std::string, BookRec> books = {
        {"1-aa", {"ignored title", 0.75, "ch3", 1234, true, false, 99}},
        {"2-bb", {"", 0.0, std::nullopt, std::nullopt, false, true, 0}},
    };
    const std::map<std::string, MarkRec> marks = {
        {"1-aa|ch1", {"1-aa", "ch1", "Start", 10, false, 11}},
        {"1-aa|ch|9", {"1-aa", "ch|9", "Gone", 12, true, 13}},
    };
    {
        // The inner scope destroys this connection before the file is opened again, so what is
        // loaded below has to come from the file.
        auto d = core::open_library_db(file);
        store_last_synced(d, books, marks);
        store_fingerprint(d, "book-1", 100, 200, "1-aa");
        // The second fingerprint for "book-1" replaces the first: the cache is expected to hold
        // 101, 201 and "1-ab", with no trace of 100 and 200.
        store_fingerprint(d, "book-1", 101, 201, "1-ab");
        store_fingerprint(d, "book-2", 5, 6, "2-bb");
    }
    auto d = core::open_library_db(file);
    auto loaded_books = load_sync_books(d);
    ASSERT_EQ(loaded_books.size(), 2u);
    // The title is not among the stored columns, so the expected record is the stored one with its
    // title emptied.
    BookRec expect = books.at("1-aa");
    expect.title.clear();
    EXPECT_EQ(loaded_books.at("1-aa"), expect);
    EXPECT_EQ(loaded_books.at("2-bb"), books.at("2-bb"));
    auto loaded_marks = load_sync_marks(d);
    ASSERT_EQ(loaded_marks.size(), 2u);
    for (const auto& [k, m] : marks) EXPECT_EQ(loaded_marks.at(k), m) << k;
    EXPECT_EQ(load_fingerprint_cache(d), (FingerprintCache{{"book-1", {101, 201, "1-ab"}}, {"book-2", {5, 6, "2-bb"}}}));

    // One default record under a new key and no marks: both earlier books and both earlier marks
    // have to be gone afterwards.
    store_last_synced(d, {{"3-cc", {}}}, {});
    EXPECT_EQ(load_sync_books(d).size(), 1u);
    EXPECT_TRUE(load_sync_marks(d).empty());
}

}  // namespace
}  // namespace orvel::connect::sync
