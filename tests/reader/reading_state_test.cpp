/*
 * Checks how reading progress, the finished and favorite flags, incognito mode and removal change
 * a book's row. Each test starts with one catalogued book, often seeds its columns by SQL, runs
 * commands by name, and reads the raw row back. Small seeded times such as 3, 5 or 42 make it
 * plain whether a command kept a time or wrote a new one. Removal is also followed into the core's
 * cache of loaded books and the change event.
 */
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/commands.h"
#include "reader/reading_state.h"
#include "core/book.h"
#include "library/privacy/incognito.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

constexpr const char* k_id = "0123456789abcdef";

// The optional members keep NULL apart from real values, which matters for times that must be
// cleared and not just zeroed.
struct Row {
    std::optional<std::string> position;
    double progress = 0;
    std::optional<std::int64_t> last_opened;
    bool finished = false;
    std::optional<std::int64_t> finished_at;
    bool favorite = false;
    std::optional<std::int64_t> deleted_at;
};

Row read_row(core::Core& core) {
    return core.with_db([](core::Database& db) {
        // Columns are read by number and Row is filled by position, so the SELECT list, the
        // indexes and the member order must change together.
        auto st = db.prepare(
            "SELECT position, progress, last_opened, finished, finished_at, favorite, deleted_at FROM books WHERE id = ?1");
        st.bind(1, k_id);
        EXPECT_TRUE(st.step());
        return Row{st.opt_text(0), st.real(1), st.opt_int64(2), st.int64(3) != 0, st.opt_int64(4),
                   st.int64(5) != 0, st.opt_int64(6)};
    });
}

struct ReadingState : ::testing::Test {
    test::TestCore tc;
    core::Core& core = *tc.core;
    void SetUp() override { test::insert_book(core, {k_id, "/lib/a.epub"}); }
    // The incognito flag is not part of this core, so it is reset here or later tests would save
    // nothing.
    void TearDown() override { library::set_incognito_flag(false); }
    void save(double progress, const char* position = "c:3:0.5") {
        EXPECT_EQ(test::call_ok(core, "save_progress", {{"id", k_id}, {"position", position}, {"progress", progress}}),
                  nullptr);
    }
};

}  // namespace

TEST_F(ReadingState, ProgressIsClampedAndFinishesAtTheThreshold) {
    struct Case {
        double in, stored;
        bool finished;
    };
    // Values are held to 0 and 1 before storing, so 1.7 is stored as 1.0 and finishes the book.
    // The threshold itself counts: 0.995 finishes, 0.9949 does not.
    for (const Case& c : {Case{1.7, 1.0, true}, Case{-0.2, 0.0, false}, Case{0.995, 0.995, true},
                          Case{0.9949, 0.9949, false}}) {
        // Finished stays set once reached, so without this reset the -0.2 case would still show
        // the result of 1.7.
        core.with_db([](core::Database& db) { db.exec("UPDATE books SET finished = 0, finished_at = NULL"); });
        save(c.in);
        Row r = read_row(core);
        EXPECT_EQ(r.progress, c.stored) << c.in;
        EXPECT_EQ(r.position, "c:3:0.5");
        EXPECT_EQ(r.finished, c.finished) << c.in;
        ASSERT_TRUE(r.last_opened);
        // Both columns get the same time, so the save that finishes a book stamps it as opened at
        // that very moment.
        if (c.finished) EXPECT_EQ(r.finished_at, r.last_opened);
        else EXPECT_FALSE(r.finished_at);
    }
    // Read back through the book record as the library answers it.
    save(0.25, "o:2:100");
    core::Book b = core::book_by_id(core, k_id);
    EXPECT_EQ(b.progress, 0.25);
    EXPECT_EQ(b.position, "o:2:100");
}

TEST_F(ReadingState, FinishedBookKeepsItsFirstFinishTime) {
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET finished = 1, finished_at = 5, last_opened = 5"); });
    save(0.999);
    Row r = read_row(core);
    EXPECT_EQ(r.finished_at, 5);
    EXPECT_GT(*r.last_opened, 5);
    // Going back to 0.3 stores the new progress but does not take the finished mark away.
    save(0.3);
    r = read_row(core);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.progress, 0.3);
}

TEST_F(ReadingState, IncognitoLeavesNoTrace) {
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET position = 'c:0:0', progress = 0.1, last_opened = 7"); });
    EXPECT_EQ(test::call_ok(core, "lib_incognito_get", json::object()), false);
    EXPECT_EQ(test::call_ok(core, "lib_incognito_set", {{"value", true}}), true);
    EXPECT_EQ(test::call_ok(core, "lib_incognito_get", json::object()), true);
    // Full progress would normally finish the book and change every column checked below. The
    // command still answers as usual, so a caller can't tell that nothing was saved.
    save(1.0);
    Row r = read_row(core);
    EXPECT_EQ(r.position, "c:0:0");
    EXPECT_EQ(r.progress, 0.1);
    EXPECT_EQ(r.last_opened, 7);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(test::call_ok(core, "lib_incognito_set", {{"value", false}}), false);
    save(0.5);
    EXPECT_EQ(read_row(core).progress, 0.5);
    EXPECT_NE(test::call_err(core, "lib_incognito_set", {{"value", "yes"}}).find("invalid args"), std::string::npos);
}

TEST_F(ReadingState, FlagsSetAndClear) {
    // Leaves a finish time on an unfinished book. set_finished must replace the 3 with the current
    // time, unlike a save on a finished book, which keeps the first one.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET position = 'c:1:0', progress = 0.4, finished_at = 3"); });
    test::call_ok(core, "set_finished", {{"id", k_id}, {"value", true}});
    Row r = read_row(core);
    EXPECT_TRUE(r.finished);
    EXPECT_GT(*r.finished_at, 3);
    // Clearing the flag sets the finish time to NULL but leaves the reader's place alone.
    test::call_ok(core, "set_finished", {{"id", k_id}, {"value", false}});
    r = read_row(core);
    EXPECT_FALSE(r.finished);
    EXPECT_FALSE(r.finished_at);
    EXPECT_EQ(r.progress, 0.4);
    EXPECT_EQ(r.position, "c:1:0");

    test::call_ok(core, "set_favorite", {{"id", k_id}, {"value", true}});
    r = read_row(core);
    EXPECT_TRUE(r.favorite);
    EXPECT_FALSE(r.finished_at);

    // Any flag text but "favorite" works on finished.
    core.with_db([](core::Database& db) { reader::set_book_flag(db, k_id, "", true); });
    EXPECT_TRUE(read_row(core).finished);
    // The flag text must equal "favorite" as a whole. This one only starts with it, so the false
    // goes to finished and favorite stays true.
    core.with_db([](core::Database& db) { reader::set_book_flag(db, k_id, "favorite; DROP TABLE books", false); });
    r = read_row(core);
    EXPECT_FALSE(r.finished);
    EXPECT_TRUE(r.favorite);

    // An unknown id changes nothing and is no error.
    EXPECT_EQ(test::call_ok(core, "set_favorite", {{"id", "nope"}, {"value", true}}), nullptr);
    EXPECT_EQ(test::call_ok(core, "save_progress", {{"id", "nope"}, {"position", "x"}, {"progress", 0.5}}), nullptr);
    EXPECT_NE(test::call_err(core, "save_progress", {{"id", k_id}, {"position", "x"}}).find("progress"),
              std::string::npos);
}

TEST_F(ReadingState, RemoveBookTrashesOnceEvictsAndAnnounces) {
    core.cache_book(k_id, test::placeholder_book());
    // Makes sure the book really is cached, or the empty cache after removal would prove nothing.
    ASSERT_EQ(core.cached_book_ids().size(), 1u);
    test::EventCounter changed("library://changed");
    test::call_ok(core, "remove_book", {{"id", k_id}});
    Row r = read_row(core);
    ASSERT_TRUE(r.deleted_at);
    EXPECT_TRUE(core.cached_book_ids().empty());
    EXPECT_EQ(changed.count(), 1);

    // A book already in the trash keeps its first deletion time, 42, yet removing it again still
    // empties the cache and announces a second change.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET deleted_at = 42"); });
    core.cache_book(k_id, test::placeholder_book());
    ASSERT_EQ(core.cached_book_ids().size(), 1u);
    test::call_ok(core, "remove_book", {{"id", k_id}});
    EXPECT_EQ(read_row(core).deleted_at, 42);
    EXPECT_TRUE(core.cached_book_ids().empty());
    EXPECT_EQ(changed.count(), 2);
}
