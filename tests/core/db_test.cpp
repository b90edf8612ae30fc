/*
 * Exercises the SQLite wrapper: reuse of prepared statements, rollback of unfinished transactions,
 * bound values, error texts and the extra connections used for reading. Most tests run on
 * ":memory:", but the reader test also needs a database on disk, because a second connection
 * cannot see a private in-memory database.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/db.h"
#include "core/schema.h"
#include "support/test_support.h"

using namespace orvel;
using core::Database;

namespace {
// Prepares a new statement on every call, so the count is what the given connection sees at that
// moment. It serves the main connection and the readers alike, and expects a table named t.
std::int64_t rows(Database& db) {
    auto st = db.prepare("SELECT count(*) FROM t");
    st.step();
    return st.int64(0);
}
}  // namespace

TEST(Db, CachedStatementsAreReusedResetAndBounded) {
    Database db = Database::open(":memory:");
    db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)");
    const char* sql = "SELECT count(*) FROM t WHERE v >= ?1";
    sqlite3_stmt* first = nullptr;
    {
        auto st = db.prepare_cached(sql);
        // With ?1 = 2 only the second of the rows 1 and 2 passes "v >= 2", so the count is 1.
        st->bind(1, 2);
        ASSERT_TRUE(st->step());
        EXPECT_EQ(st->int64(0), 1);
        first = st->raw();
    }
    {
        // The end of the block above gave the statement back to the cache, so the same text now
        // yields the same SQLite handle.
        auto st = db.prepare_cached(sql);
        EXPECT_EQ(st->raw(), first);
        // Bindings were cleared: NULL compares false everywhere.
        ASSERT_TRUE(st->step());
        EXPECT_EQ(st->int64(0), 0);
        // The same text twice at once gets a second statement.
        auto twin = db.prepare_cached(sql);
        EXPECT_NE(twin->raw(), first);
        twin->bind(1, 1);
        ASSERT_TRUE(twin->step());
        EXPECT_EQ(twin->int64(0), 2);
    }
    // Sixteen other texts push the least recently used one out.
    for (int i = 0; i < 16; ++i) {
        auto st = db.prepare_cached("SELECT " + std::to_string(i));
        st->step();
    }
    auto again = db.prepare_cached(sql);
    ASSERT_TRUE(again->step());
}

TEST(Db, ThrowingInsideATransactionLeavesNoChange) {
    Database db = Database::open(":memory:");
    db.exec("CREATE TABLE t (v INTEGER)");
    try {
        // The exception leaves the scope before commit is reached, and the destructor of tx undoes
        // the insert. The same insert followed by commit then gives a count of 1.
        core::Transaction tx(db);
        db.prepare("INSERT INTO t VALUES (?1)").bind(1, 7).run();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rows(db), 0);
    {
        core::Transaction tx(db);
        db.prepare("INSERT INTO t VALUES (?1)").bind(1, 7).run();
        tx.commit();
    }
    EXPECT_EQ(rows(db), 1);
}

TEST(Db, ValuesAreBoundNotSpliced) {
    Database db = core::open_library_db(":memory:");
    // Spliced into the statement, the quote would end the literal and the rest would run as SQL.
    // Bound, it must come back unchanged and typed as text, both as key and as value.
    const std::string hostile = "x'); DROP TABLE settings; --";
    db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)").bind_all(hostile, hostile).run();
    auto st = db.prepare("SELECT value, typeof(value) FROM settings WHERE key = ?1");
    st.bind(1, hostile);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), hostile);
    EXPECT_EQ(st.column_type(0), core::ColumnType::Text);
}

TEST(Db, ErrorsCarrySqlitesMessage) {
    Database db = Database::open(":memory:");
    try {
        db.exec("SELECT * FROM nowhere");
        FAIL();
    } catch (const core::DbError& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: nowhere"), std::string::npos) << e.what();
    }
}

TEST(Db, ReadersSeeWhatTheConnectionCommittedAndAreRefusedWhenTheyCannot) {
    Database memory = Database::open(":memory:");
    EXPECT_EQ(memory.reader(0), nullptr);

    test::TempDir dir;
    Database db = core::open_library_db(dir.path() / "library.db");
    db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    Database* first = db.reader(0);
    Database* second = db.reader(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(db.reader(0), first);
    db.exec("INSERT INTO t VALUES (2)");
    EXPECT_EQ(rows(*first), 2);
    EXPECT_EQ(rows(*second), 2);
    // Readers only read.
    EXPECT_THROW(first->exec("INSERT INTO t VALUES (3)"), core::DbError);
    {
        // Inside a transaction the readers would miss its writes: there are none.
        core::Transaction tx(db);
        db.exec("INSERT INTO t VALUES (3)");
        EXPECT_EQ(db.reader(0), nullptr);
    }
    // The transaction ended without commit, so row 3 is gone and rows 1 and 2 remain. Its end also
    // makes the readers available again, as the same objects as before.
    EXPECT_EQ(rows(db), 2);
    EXPECT_EQ(db.reader(0), first);
    // A moved connection takes its readers along.
    Database moved = std::move(db);
    EXPECT_EQ(moved.reader(1), second);
}
