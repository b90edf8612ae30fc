/*
 * Logs reading samples through the lib_log_reading command and checks the totals, day windows,
 * streaks and top lists that lib_stats answers with. Days travel as text; parse_day turns them
 * into a day number and format_day turns that back into one canonical spelling, so the tests can
 * do plain arithmetic on dates. Each test passes its own "today", which makes the results
 * independent of the real date. The incognito and secret flags are set outside the core, so the
 * fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/commands.h"
#include "core/db.h"
#include "library/privacy/incognito.h"
#include "library/privacy/secret.h"
#include "library/stats/reading_stats.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
using library::format_day;
using library::parse_day;

namespace {

struct Stats : ::testing::Test {
    test::TestCore tc;
    // Refers into tc, so it must stay declared after it.
    core::Core& core = *tc.core;
    // The flags are not tied to tc, so without this reset a test that sets one could change the
    // outcome of the next.
    void TearDown() override {
        library::set_incognito_flag(false);
        library::set_secret_unlocked(false);
    }
    void log(const std::string& book, const std::string& day, std::int64_t seconds, std::int64_t pages = 0,
             double progress = 0) {
        test::call_ok(core, "lib_log_reading",
                      {{"bookId", book}, {"day", day}, {"seconds", seconds}, {"pages", pages}, {"progress", progress}});
    }
    // Days relative to a fixed "today"; the interface's local date is the only clock.
    static std::string day(int offset) { return format_day(*parse_day("2025-03-10") + offset); }
    // A year_start of 0 lets any finish time from 1970 on count as this year.
    json stats(int days = 30, std::int64_t year_start = 0, const std::string& today = day(0)) {
        return test::call_json(core, "lib_stats", {{"today", today}, {"days", days}, {"yearStartMs", year_start}});
    }
    // A null author becomes an empty optional, because building a std::string from a null pointer
    // is undefined.
    void book(const std::string& id, const char* author, bool secret = false) {
        test::insert_book(core, {.id = id,
                                 .path = "/lib/" + id + ".epub",
                                 .secret = secret,
                                 .author = author ? std::optional<std::string>(author) : std::nullopt});
    }
    // Reads the stored row directly, past lib_stats. The day must be in canonical form, and the
    // values are taken by position: seconds, pages, progress.
    json row(const std::string& d, const std::string& book) {
        return test::query_row(
            core, "SELECT seconds, pages, progress, updated_at FROM reading_sessions WHERE day = ?1 AND book_id = ?2",
            d, book);
    }
};

}  // namespace

TEST(DayTexts, ParseAndFormat) {
    // The day may be 1 to 31 in any month, and an excess rolls over: "2024-02-31" is two days past
    // February 29 and becomes "2024-03-02". Month 13 and day 32 fail. Text after a further dash is
    // ignored, but a stray character inside the day number, as in "0x", fails.
    struct Case { const char* text; std::optional<const char*> canonical; };
    const Case cases[] = {
        {"1970-01-01", "1970-01-01"}, {"1969-12-31", "1969-12-31"}, {"2024-02-29", "2024-02-29"},
        {"2024-02-31", "2024-03-02"}, {"2024-3-7", "2024-03-07"},   {"+2024-03-07", "2024-03-07"},
        {"2024-03-07-junk", "2024-03-07"}, {"0987-01-01", "0987-01-01"}, {"2000-12-31", "2000-12-31"},
        {"2024-13-01", std::nullopt}, {"2024-00-10", std::nullopt}, {"2024-01-32", std::nullopt},
        {"2024-03", std::nullopt},    {"2024- 3-07", std::nullopt}, {"", std::nullopt},
        {"+-03-07", std::nullopt},    {"99999999999999999999-01-01", std::nullopt}, {"2024-03-0x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto d = parse_day(c.text);
        ASSERT_EQ(d.has_value(), c.canonical.has_value()) << c.text;
        if (d) {
            EXPECT_EQ(format_day(*d), *c.canonical) << c.text;
        }
    }
    // Day numbers count from 1970-01-01 as zero, and earlier days are negative.
    EXPECT_EQ(*parse_day("1970-01-01"), 0);
    EXPECT_EQ(*parse_day("1969-12-31"), -1);
    // Every day from year 1 to about 4000 round-trips.
    for (std::int64_t d = -719162; d < 750000; d += 997) {
        const auto back = parse_day(format_day(d));
        ASSERT_TRUE(back.has_value()) << format_day(d);
        EXPECT_EQ(*back, d);
    }
}

TEST_F(Stats, SamplesAddUpAndAreClamped) {
    // Samples for the same book and day are added into one row: 100 + 50 seconds, 3 + 2 pages and
    // 0.25 + 0.5 progress.
    log("a", "2025-03-10", 100, 3, 0.25);
    log("a", "2025-03-10", 50, 2, 0.5);
    auto first = row("2025-03-10", "a");
    EXPECT_EQ(first[0], 150);
    EXPECT_EQ(first[1], 5);
    EXPECT_DOUBLE_EQ(first[2].get<double>(), 0.75);
    struct Case { std::int64_t seconds, pages; double progress; std::int64_t want_s, want_p; double want_pr; };
    // One sample is held to 0..3600 seconds, 0..10000 pages and 0..1 progress. Values outside are
    // moved to the nearest bound, not rejected.
    const Case cases[] = {{5000, 20000, 1.7, 3600, 10000, 1}, {-10, -4, -0.2, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    int i = 0;
    for (const auto& c : cases) {
        // A new book id for each case keeps the rows apart; otherwise the samples would add up.
        const std::string b = "c" + std::to_string(i++);
        log(b, "2025-03-10", c.seconds, c.pages, c.progress);
        auto r = row("2025-03-10", b);
        ASSERT_FALSE(r.is_null()) << b;  // even an empty sample makes its row
        EXPECT_EQ(r[0], c.want_s);
        EXPECT_EQ(r[1], c.want_p);
        EXPECT_DOUBLE_EQ(r[2].get<double>(), c.want_pr);
    }
}

TEST_F(Stats, BadDaysAndArgumentsFailWithoutWriting) {
    for (const char* d : {"2024-13-01", "2024-03", "yesterday"})
        EXPECT_EQ(test::call_err(core, "lib_log_reading", {{"bookId", "a"}, {"day", d}, {"seconds", 5}, {"pages", 0}, {"progress", 0}}), "bad day");
    EXPECT_EQ(test::call_err(core, "lib_stats", {{"today", "2024-3"}, {"days", 7}, {"yearStartMs", 0}}), "bad day");
    // A fraction is refused, not rounded, and the message names the field. The same holds for a
    // number sent as text in the next check.
    EXPECT_NE(test::call_err(core, "lib_log_reading", {{"bookId", "a"}, {"day", "2024-03-01"}, {"seconds", 1.5}, {"pages", 0}, {"progress", 0}}).find("seconds"), std::string::npos);
    EXPECT_NE(test::call_err(core, "lib_stats", {{"today", "2024-03-01"}, {"days", "30"}, {"yearStartMs", 0}}).find("days"), std::string::npos);
    // Incognito records nothing, not even a check of the day.
    library::set_incognito_flag(true);
    EXPECT_EQ(test::call_ok(core, "lib_log_reading", {{"bookId", "a"}, {"day", "nonsense"}, {"seconds", 5}, {"pages", 0}, {"progress", 0}}), nullptr);
    log("a", "2025-03-10", 500);
    library::set_incognito_flag(false);
    // Covers the failed calls as well as the incognito ones: none of them left any seconds behind.
    EXPECT_EQ(stats()["totalSeconds"], 0);
}

TEST_F(Stats, EmptyTableAndWindowLengths) {
    auto s = stats();
    EXPECT_EQ(s["todaySeconds"], 0);
    EXPECT_EQ(s["streak"], 0);
    EXPECT_EQ(s["longestStreak"], 0);
    EXPECT_EQ(s["topBooks"], json::array());
    EXPECT_EQ(s["topAuthors"], json::array());
    const std::vector<std::string> keys = {"todaySeconds", "weekSeconds", "monthSeconds", "daily", "streak", "longestStreak",
                                           "finishedThisYear", "topAuthors", "topBooks", "totalSeconds"};
    std::vector<std::string> got;
    // The expected key order is not alphabetical, so the keys are read straight from the answer of
    // call_ok. Plain nlohmann::json would sort them and lose the order.
    const auto answer = test::call_ok(core, "lib_stats", {{"today", day(0)}, {"days", 30}, {"yearStartMs", 0}});
    for (auto& [k, v] : answer.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    // The window length is held to 7..366 days: 0, 3 and -5 give 7, and 1000 gives 366.
    for (auto [days, want] : {std::pair{0, 7}, {3, 7}, {-5, 7}, {30, 30}, {1000, 366}}) {
        auto daily = stats(days)["daily"];
        ASSERT_EQ(daily.size(), static_cast<std::size_t>(want)) << days;
        EXPECT_EQ(daily.back()["day"], day(0));
        // The list runs from oldest to newest and includes today, so 7 days start at day(-6).
        EXPECT_EQ(daily.front()["day"], day(1 - want));
    }
}

// One row per case: the reading of the days around "today" and the streaks they give.
TEST_F(Stats, StreakTable) {
    struct Case {
        const char* name;
        const char* today;
        std::vector<std::pair<int, int>> days;  // (offset from today, seconds)
        int streak, longest;
    };
    // A day belongs to a run from 60 seconds on. A shorter today does not break the run that ended
    // yesterday, but any other short or missing day does. In the 59-second case day -2 separates
    // the runs -4..-3 and -1..0, so both results are 2. Days after today count neither for the
    // current nor for the longest streak.
    const std::vector<Case> cases = {
        {"today not read yet keeps yesterday's run", "2025-03-10", {{-2, 120}, {-1, 120}, {0, 30}}, 2, 2},
        {"today counts from one minute", "2025-03-10", {{-2, 120}, {-1, 120}, {0, 60}}, 3, 3},
        {"a missed day restarts the run", "2025-03-10", {{-3, 300}, {-2, 300}, {0, 200}}, 1, 2},
        {"59 seconds split both streaks", "2025-03-10", {{-4, 90}, {-3, 90}, {-2, 59}, {-1, 60}, {0, 60}}, 2, 2},
        {"reading after today is not a streak", "2025-03-10", {{0, 100}, {1, 100}, {2, 100}}, 1, 1},
        {"a longer run earlier", "2025-03-10", {{-10, 60}, {-9, 60}, {-8, 60}, {-7, 60}, {-1, 61}}, 1, 4},
        {"over the year boundary", "2025-01-01", {{-2, 600}, {-1, 600}, {0, 600}}, 3, 3},
        {"over a leap day", "2024-03-01", {{-2, 600}, {-1, 600}, {0, 600}}, 3, 3},
    };
    for (const auto& c : cases) {
        // The cases reuse one book and overlapping dates, so each gets an empty database;
        // otherwise their seconds would add up.
        test::TestCore fresh;
        const std::int64_t t = *parse_day(c.today);
        for (auto [off, secs] : c.days)
            test::call_ok(*fresh.core, "lib_log_reading",
                          {{"bookId", "b"}, {"day", format_day(t + off)}, {"seconds", secs}, {"pages", 0}, {"progress", 0}});
        auto s = json::parse(test::call_ok(*fresh.core, "lib_stats", {{"today", c.today}, {"days", 7}, {"yearStartMs", 0}}).dump());
        EXPECT_EQ(s["streak"], c.streak) << c.name;
        EXPECT_EQ(s["longestStreak"], c.longest) << c.name;
    }
}

TEST_F(Stats, WindowsAndSessionsAcrossMidnight) {
    // A session that runs past midnight is sent as two samples with the two local dates.
    log("a", day(-1), 300);
    log("a", day(0), 120);
    // Offsets -6 and -7 sit on either side of the week's edge, and -29 and -30 on either side of
    // the 30-day edge, since both windows include today.
    log("a", day(-6), 10);
    log("a", day(-7), 1000);
    log("a", day(-29), 2000);
    log("a", day(-30), 3000);
    log("a", day(3), 70);   // a date after today
    log("a", "2025-3-10", 5);  // another spelling of today adds to it
    auto s = stats();
    // 120 seconds plus the 5 logged under the other spelling.
    EXPECT_EQ(s["todaySeconds"], 125);
    EXPECT_EQ(s["weekSeconds"], 125 + 300 + 10);
    EXPECT_EQ(s["monthSeconds"], 125 + 300 + 10 + 1000 + 2000);
    // Only the total has no date limits: it also takes in the 3000 seconds of day -30 and the 70
    // seconds dated after today.
    EXPECT_EQ(s["totalSeconds"], 125 + 300 + 10 + 1000 + 2000 + 3000 + 70);
    EXPECT_EQ(s["daily"].back()["seconds"], 125);
    // With 30 entries, index 29 is today, 28 is yesterday and 0 is day(-29).
    EXPECT_EQ(s["daily"][28]["seconds"], 300);
    EXPECT_EQ(s["daily"][0]["seconds"], 2000);
    EXPECT_EQ(s["streak"], 2);
}

TEST_F(Stats, TopListsFinishedAndPrivacy) {
    const char* authors[] = {"Kim", "Lee", nullptr, "  ", "Kim", " Kim"};
    for (int i = 0; i < 6; ++i) {
        book("b" + std::to_string(i), authors[i]);
        // Gives b0 to b5 from 100 to 600 seconds, 2100 in all, on six different days inside the
        // window.
        log("b" + std::to_string(i), day(-i), 100 * (i + 1));
    }
    book("old", "Old");
    // One day outside the 30-day window, so this book must not appear in the lists although its
    // time is the largest.
    log("old", day(-30), 99999);
    // Has no row in books, so it cannot be listed, but its time still counts towards the month.
    log("gone", day(0), 5000);  // no longer in the catalogue
    auto s = stats();
    ASSERT_EQ(s["topBooks"].size(), 5u);
    EXPECT_EQ(s["topBooks"][0], (json{{"id", "b5"}, {"name", "b5"}, {"seconds", 600}}));
    EXPECT_EQ(s["topBooks"][4]["id"], "b1");  // the smallest of six is dropped
    // "Kim" (100 + 500) and " Kim" (600) stay apart; no entry for a missing or blank author.
    ASSERT_EQ(s["topAuthors"].size(), 3u);
    EXPECT_EQ(s["topAuthors"][0]["id"], nullptr);
    // Both leading authors have 600 seconds. Their order is left open, and the test only checks
    // that the two names differ.
    EXPECT_EQ(s["topAuthors"][0]["seconds"], 600);
    EXPECT_EQ(s["topAuthors"][1]["seconds"], 600);
    EXPECT_NE(s["topAuthors"][0]["name"], s["topAuthors"][1]["name"]);
    EXPECT_EQ(s["topAuthors"][2], (json{{"id", nullptr}, {"name", "Lee"}, {"seconds", 200}}));

    // Finished this year: the trash leaves it, a finish before the year does not count; secret
    // books leave the lists and the count while the shelf is locked, yet their time counts.
    core.with_db([&](core::Database& db) {
        // Of these four, b2 is then moved before the year start of 1000, b1 goes to the trash and
        // b5 becomes secret. That leaves b0 while the shelf is locked, and b0 and b5 once it is
        // unlocked.
        db.exec("UPDATE books SET finished = 1, finished_at = 2000 WHERE id IN ('b0', 'b1', 'b2', 'b5')");
        db.exec("UPDATE books SET finished_at = 500 WHERE id = 'b2'");
        db.exec("UPDATE books SET deleted_at = 1 WHERE id = 'b1'");
        db.exec("UPDATE books SET secret = 1 WHERE id = 'b5'");
    });
    s = stats(30, 1000);
    EXPECT_EQ(s["finishedThisYear"], 1);
    EXPECT_EQ(s["topBooks"][0]["id"], "b4");
    // " Kim" wrote only b5, which is now hidden, so "Kim" leads alone with 100 + 500 seconds.
    EXPECT_EQ(s["topAuthors"][0]["name"], "Kim");
    // 2100 still includes the 600 seconds of the secret b5; the 3600 is the capped sample of
    // "gone".
    EXPECT_EQ(s["monthSeconds"], 2100 + 3600);  // a sample counts at most an hour
    bool trashed_listed = false;
    // Being in the trash removes b1 from the finished count but not from the top books.
    for (auto& e : s["topBooks"]) trashed_listed |= e["id"] == "b1";
    EXPECT_TRUE(trashed_listed);
    library::set_secret_unlocked(true);
    s = stats(30, 1000);
    EXPECT_EQ(s["finishedThisYear"], 2);
    EXPECT_EQ(s["topBooks"][0]["id"], "b5");
}
