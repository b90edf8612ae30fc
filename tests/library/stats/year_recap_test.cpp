/*
 * Runs the year recap and PNG saving commands against a test core and compares the resulting JSON,
 * errors and files with exact values. The fixture logs reading samples through a command, writes
 * books straight into the catalogue and reads both back as one recap. Samples are picked by
 * calendar year, finished books by a separate pair of timestamps. Whether secret books show
 * depends on an unlock flag that is set without a core, so the teardown locks it again for the
 * next test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/commands.h"
#include "core/db.h"
#include "app/errors.h"
#include "library/privacy/secret.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

struct Recap : ::testing::Test {
    test::TestCore tc;
    core::Core& core = *tc.core;
    void TearDown() override { library::set_secret_unlocked(false); }
    void log(const std::string& book, const std::string& day, std::int64_t seconds) {
        test::call_ok(core, "lib_log_reading", {{"bookId", book}, {"day", day}, {"seconds", seconds}, {"pages", 0}, {"progress", 0}});
    }
    json recap(int year, std::int64_t start = 1000, std::int64_t end = 2000) {
        return test::call_json(core, "lib_year_recap", {{"year", year}, {"yearStartMs", start}, {"yearEndMs", end}});
    }
    // The finish time is written in a second step, and nullopt becomes NULL. The text in extra
    // goes into the statement as it is, so it has to be a complete assignment such as hidden = 1.
    void book(const std::string& id, std::optional<std::int64_t> finished_at, const char* extra = nullptr) {
        test::insert_book(
            core, {.id = id, .path = "/lib/" + id + ".epub", .finished = finished_at.has_value(), .author = "A"});
        test::exec(core, "UPDATE books SET finished_at = ?1 WHERE id = ?2", finished_at, id);
        if (extra) test::exec(core, std::string("UPDATE books SET ") + extra + " WHERE id = ?1", id);
    }
};

}  // namespace

TEST_F(Recap, EmptyYear) {
    auto r = recap(2025);
    EXPECT_EQ(r, json::parse(R"({"year":2025,"seconds":0,"daysRead":0,"longestStreak":0,"monthly":[0,0,0,0,0,0,0,0,0,0,0,0],
        "finished":[],"topAuthors":[],"topBooks":[]})"));
}

TEST_F(Recap, MonthsDaysAndStreakStayInsideTheYear) {
    // This day touches 1 January 2025, so a streak that crossed the year boundary would come out
    // as 3 instead of 2.
    log("a", "2024-12-31", 600);
    log("a", "2025-01-01", 600);
    log("a", "2025-01-02", 60);
    log("a", "2025-01-04", 59);  // counts as time, not as a reading day
    log("a", "2025-02-31", 100);  // 3 March
    log("a", "2025-12-31", 3600);
    log("a", "2026-01-01", 3600);
    auto r = recap(2025);
    // January is 600 + 60 + 59 = 719; the 100 seconds of 31 February roll over into March, index
    // 2.
    EXPECT_EQ(r["monthly"], json::parse("[719,0,100,0,0,0,0,0,0,0,0,3600]"));
    EXPECT_EQ(r["seconds"], 719 + 100 + 3600);
    // 1 and 2 January, 3 March and 31 December count. 4 January is one second short of the minute
    // that a reading day needs.
    EXPECT_EQ(r["daysRead"], 4);
    EXPECT_EQ(r["longestStreak"], 2);
    EXPECT_EQ(recap(2024)["longestStreak"], 1);
}

TEST_F(Recap, FinishedWindowAndListsFollowTheCatalogue) {
    // The window is half open: 1000 lies inside, 2000 outside.
    book("start", 1000);
    book("end", 2000);
    book("mid", 1500);
    book("trashed", 1200, "deleted_at = 5");
    book("hidden", 1300, "hidden = 1");
    book("secret", 1400, "secret = 1");
    book("unread", std::nullopt);
    for (const char* id : {"start", "trashed", "hidden", "secret"}) log(id, "2025-05-05", 100);
    // No book row exists for this id, so its time enters the total, cut from 5000 to 3600, but it
    // gets no entry in the lists.
    log("deleted", "2025-05-05", 5000);
    auto r = recap(2025);
    std::vector<std::string> finished;
    for (auto& b : r["finished"]) finished.push_back(b["id"]);
    EXPECT_EQ(finished, (std::vector<std::string>{"start", "hidden", "mid"}));
    EXPECT_EQ(r["finished"][0], json::parse(R"({"id":"start","title":"start","author":"A","finishedAt":1000})"));
    EXPECT_EQ(r["seconds"], 4 * 100 + 3600);  // a sample counts at most an hour
    EXPECT_EQ(r["topBooks"].size(), 3u);  // trashed and hidden stay, secret and deleted do not
    // 3 * 100 from start, trashed and hidden; the locked secret book counts in the total but not
    // for its author.
    EXPECT_EQ(r["topAuthors"], json::parse(R"([{"id":null,"name":"A","seconds":300}])"));
    library::set_secret_unlocked(true);
    r = recap(2025);
    EXPECT_EQ(r["finished"].size(), 4u);
    EXPECT_EQ(r["topBooks"].size(), 4u);
    // The year and the times are independent.
    EXPECT_EQ(recap(1999, 1000, 2000)["finished"].size(), 4u);
    EXPECT_EQ(recap(1999)["seconds"], 0);
}

TEST_F(Recap, ArgumentsAreStrictIntegers) {
    // In turn: a float with a whole value, 2^32, which does not fit into 32 bits, a number in
    // quotes, and a missing end.
    for (auto bad : {json{{"year", 2025.0}, {"yearStartMs", 0}, {"yearEndMs", 1}},
                     json{{"year", 4294967296LL}, {"yearStartMs", 0}, {"yearEndMs", 1}},
                     json{{"year", 2025}, {"yearStartMs", "0"}, {"yearEndMs", 1}}, json{{"year", 2025}, {"yearStartMs", 0}}})
        EXPECT_NE(test::call_err(core, "lib_year_recap", bad).find("lib_year_recap"), std::string::npos) << bad;
}

TEST_F(Recap, SavePng) {
    const std::string png = "iVBORw0KGgo=";
    const auto a = tc.dir / "a.png";
    const auto b = tc.dir / "B.PNG";
    EXPECT_EQ(test::call_ok(core, "lib_save_png", {{"path", a.string()}, {"dataBase64", "data:image/png;base64," + png}}), nullptr);
    EXPECT_EQ(test::call_ok(core, "lib_save_png", {{"path", b.string()}, {"dataBase64", " " + png + "\n"}}), nullptr);
    EXPECT_EQ(test::read_file(a), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(test::read_file(a), test::read_file(b));
    for (const char* name : {"a.png.txt", "a.jpg", "a.png "})
        EXPECT_EQ(test::call_err(core, "lib_save_png", {{"path", (tc.dir / name).string()}, {"dataBase64", png}}),
                  app::localize_error("only .png files"));
    EXPECT_FALSE(std::filesystem::exists(tc.dir / "a.jpg"));
    // Missing padding, a character outside the alphabet, and stray bits: with one = the two lowest
    // bits of the last character must be zero, which holds for o (40, 101000) but not for p (41,
    // 101001).
    for (const char* bad : {"iVBORw0KGgo", "iVBO*w0KGgo=", "iVBORw0KGgp="})
        EXPECT_EQ(test::call_err(core, "lib_save_png", {{"path", a.string()}, {"dataBase64", bad}}).rfind("Invalid", 0), 0u) << bad;
    EXPECT_EQ(test::read_file(a), "\x89PNG\r\n\x1a\n");
    EXPECT_NE(test::call_err(core, "lib_save_png", {{"path", (tc.dir / "no/x.png").string()}, {"dataBase64", png}}), "");
}
