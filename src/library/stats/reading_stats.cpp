/*
 * Records reading time per day and book, and computes the statistics shown from it.
 * lib_log_reading adds each report to the row of its day and book, keeping the day as the text it
 * was given. Reading goes the other way: load_day_totals turns the day texts into day numbers, so
 * that streaks and week or month sums become plain integer arithmetic over one sorted map. Top
 * lists are queried separately, because they need the books table and its privacy filter, which
 * the day totals do not apply.
 */
#include "library/stats/reading_stats.h"
#include "library/commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "core/db.h"
#include "library/privacy/incognito.h"
#include "library/privacy/secret.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library {

namespace {

using nlohmann::ordered_json;

// The least reading time for a day to count towards a streak.
constexpr std::int64_t k_streak_seconds = 60;
constexpr std::int64_t k_max_abs_year = 1'000'000;

std::optional<std::int64_t> parse_piece(std::string_view s) {
    // Removed by hand because std::from_chars does not accept a leading plus. Only one is dropped,
    // so "++5" fails the digit check below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone can still exceed 64 bits; from_chars then reports an error and the piece is
    // refused.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Rounds towards minus infinity where C++ division truncates towards zero: -1 / 400 is 0, but the
// 400-year block holding year -1 is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, so a leap day falls at the end of its year and shifts no later
    // month. January and February therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives y
    // = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// Both ends are included. Days without reading have no entry and add nothing, and a range with
// first after last gives 0.
std::int64_t sum_range(const DayTotals& totals, std::int64_t first, std::int64_t last) {
    std::int64_t sum = 0;
    for (auto it = totals.lower_bound(first); it != totals.end() && it->first <= last; ++it) sum += it->second;
    return sum;
}

std::int64_t total_of(const DayTotals& totals, std::int64_t day) {
    auto it = totals.find(day);
    return it == totals.end() ? 0 : it->second;
}

void keep_top_five(std::vector<TopEntry>& list) {
    // Stable, so entries with equal seconds keep the order in which they were collected, and the
    // cut at five gives the same result each time.
    std::stable_sort(list.begin(), list.end(), [](const TopEntry& a, const TopEntry& b) { return a.seconds > b.seconds; });
    if (list.size() > 5) list.resize(5);
}

ordered_json compute_reading_stats(core::Core& core, const std::string& today, std::int64_t days,
                                   std::int64_t year_start_ms) {
    return core.with_db([&](core::Database& db) {
        // Bounds the length of the daily list: a request for 1 day yields 7 entries, one for 1000
        // yields 366.
        days = std::clamp<std::int64_t>(days, 7, 366);
        const auto t = parse_day(today);
        if (!t) throw Failure("bad day");
        const std::int64_t day_t = *t;
        const DayTotals totals = load_day_totals(db);

        ordered_json daily = ordered_json::array();
        for (std::int64_t i = 0; i < days; ++i) {
            // Runs from the oldest day to today: with days = 7, i = 0 is day_t - 6 and i = 6 is
            // day_t. Days without reading appear with 0 seconds, so the list has no gaps.
            const std::int64_t d = day_t - days + 1 + i;
            ordered_json entry;
            entry["day"] = format_day(d);
            entry["seconds"] = total_of(totals, d);
            daily.push_back(std::move(entry));
        }

        auto count = db.prepare("SELECT COUNT(*) FROM books WHERE finished = 1 AND finished_at >= ?1 AND deleted_at IS NULL AND " +
                                secret_books_filter("id"));
        count.bind(1, year_start_ms);
        const std::int64_t finished = count.step() ? count.int64(0) : 0;

        auto [authors, books] = top_reading_lists(db, format_day(day_t - 29), today);

        std::int64_t streak = 0;
        // A today still below the threshold does not break the streak; counting then starts from
        // yesterday. The loop ends because a day missing from the map counts as 0 seconds.
        for (std::int64_t d = total_of(totals, day_t) >= k_streak_seconds ? day_t : day_t - 1;; --d) {
            if (total_of(totals, d) < k_streak_seconds) break;
            ++streak;
        }
        std::int64_t all = 0;
        // Sums every loaded day, including any dated after today, which the other second counts
        // leave out.
        for (const auto& [_, s] : totals) all += s;

        ordered_json out;
        out["todaySeconds"] = total_of(totals, day_t);
        // Today is one of the days, so minus 6 spans seven days and minus 29 spans thirty.
        out["weekSeconds"] = sum_range(totals, day_t - 6, day_t);
        out["monthSeconds"] = sum_range(totals, day_t - 29, day_t);
        out["daily"] = std::move(daily);
        out["streak"] = streak;
        out["longestStreak"] =
            longest_streak(totals, std::numeric_limits<std::int64_t>::min(), day_t);
        out["finishedThisYear"] = finished;
        out["topAuthors"] = top_list_json(authors);
        out["topBooks"] = top_list_json(books);
        out["totalSeconds"] = all;
        return out;
    });
}

}  // namespace

std::optional<std::int64_t> parse_day(std::string_view text) {
    std::string_view pieces[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        if (start > text.size()) return std::nullopt;
        const std::size_t dash = text.find('-', start);
        // The first two pieces must be followed by a dash. A text beginning with a dash gives an
        // empty first piece, which parse_piece refuses, so negative years are never read.
        if (i < 2 && dash == std::string_view::npos) return std::nullopt;
        const std::size_t end = dash == std::string_view::npos ? text.size() : dash;
        pieces[i] = text.substr(start, end - start);
        start = end + 1;
    }
    const auto y = parse_piece(pieces[0]);
    const auto m = parse_piece(pieces[1]);
    const auto d = parse_piece(pieces[2]);
    if (!y || !m || !d) return std::nullopt;
    if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    // Only the upper end needs a check, as parse_piece never returns a negative number.
    if (*y > k_max_abs_year) return std::nullopt;
    return days_from_civil(*y, *m, *d);
}

// The inverse of days_from_civil for real dates. Parsing and formatting again normalises a text:
// "2024-2-31" becomes "2024-03-02".
std::string format_day(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For day 0, doe is 135080, and (135080 - 92 +
    // 3 - 0) / 365 gives 369, hence the March-based year 4 * 400 + 369 = 1969.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months count from March as 0, so 0 to 9 are March to December, while 10 and 11 are January
    // and February, for which the next line adds the year back.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    return y < 0 ? fmt::format("-{:04}-{:02}-{:02}", -y, m, d) : fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

DayTotals load_day_totals(core::Database& db) {
    // One pass in storage order, summed here: a GROUP BY would walk the key index and look up every
    // row, several times slower on a long history. Rows of one day mostly follow each other.
    std::unordered_map<std::string, std::int64_t> by_text;
    auto st = db.prepare("SELECT day, seconds FROM reading_sessions");
    std::string last;
    std::int64_t* slot = nullptr;
    while (st.step()) {
        std::string day = st.text(0);
        if (!slot || day != last) {
            // The pointer stays valid while the map grows, since rehashing an unordered_map does
            // not move its elements. That lets rows of the same day skip the lookup.
            slot = &by_text[day];
            last = std::move(day);
        }
        // Signed overflow would be undefined behaviour, so a sum that does not fit ends the load
        // with an error.
        if (__builtin_add_overflow(*slot, st.int64(1), slot)) throw core::DbError("integer overflow");
    }
    DayTotals totals;
    for (const auto& [text, seconds] : by_text) {
        const auto day = parse_day(text);
        if (!day) continue;
        totals[*day] += seconds;
    }
    return totals;
}

std::int64_t longest_streak(const DayTotals& totals, std::int64_t first, std::int64_t last) {
    std::optional<std::int64_t> previous;
    std::int64_t run = 0, best = 0;
    for (auto it = totals.lower_bound(first); it != totals.end() && it->first <= last; ++it) {
        // Short days are skipped without resetting the run; the gap they leave does that at the
        // next long day. Qualifying days 10, 11 and 13 give runs of 1, 2 and 1, so the result is
        // 2.
        if (it->second < k_streak_seconds) continue;
        run = previous && *previous + 1 == it->first ? run + 1 : 1;
        best = std::max(best, run);
        previous = it->first;
    }
    return best;
}

std::pair<std::vector<TopEntry>, std::vector<TopEntry>> top_reading_lists(core::Database& db, std::string_view from,
                                                                          std::string_view to) {
    // Summed per book first, so a year of rows costs one catalogue lookup per book, not per day.
    auto st = db.prepare(
        "SELECT s.book_id, b.title, b.author, s.total FROM (SELECT book_id, SUM(seconds) AS total FROM reading_sessions "
        "WHERE day >= ?1 AND day <= ?2 GROUP BY book_id) s JOIN books b ON b.id = s.book_id WHERE " +
        secret_books_filter("b.id") + " ORDER BY s.book_id");
    st.bind_all(from, to);
    std::vector<TopEntry> books;
    std::vector<TopEntry> authors;
    std::unordered_map<std::string, std::size_t> author_index;
    while (st.step()) {
        const std::int64_t seconds = st.int64(3);
        books.push_back({st.text(0), st.text(1), seconds});
        const auto author = st.opt_text(2);
        // A book without a usable author still counts in the book list, but forms no author entry.
        if (!author || util::trim_ws(*author).empty()) continue;
        // Maps the exact author text to its position in authors, so differently spelled names stay
        // separate. Positions remain correct as the vector grows, where pointers would not.
        auto [it, added] = author_index.try_emplace(*author, authors.size());
        if (added) authors.push_back({std::nullopt, *author, 0});
        authors[it->second].seconds += seconds;
    }
    keep_top_five(books);
    keep_top_five(authors);
    return {std::move(authors), std::move(books)};
}

ordered_json top_list_json(const std::vector<TopEntry>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& e : list) {
        ordered_json entry;
        entry["id"] = e.id ? ordered_json(*e.id) : ordered_json(nullptr);
        entry["name"] = e.name;
        entry["seconds"] = e.seconds;
        out.push_back(std::move(entry));
    }
    return out;
}

app::CommandResult lib_log_reading(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    const std::string day = args.text("day");
    const std::int64_t seconds = std::clamp<std::int64_t>(args.i64("seconds"), 0, 3600);
    const std::int64_t pages = std::clamp<std::int64_t>(args.i64("pages"), 0, 10000);
    double progress = args.number("progress");
    // Returns before the database is touched, so nothing is stored in incognito mode, and an
    // unreadable day raises no error there either.
    if (incognito_flag()) return nullptr;
    // NaN is handled first because std::clamp would return it unchanged, and the sum in the row
    // would stay NaN from then on.
    progress = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    core.with_db([&](core::Database& db) {
        if (!parse_day(day)) throw Failure("bad day");
        const auto now = static_cast<std::int64_t>(util::now_ms());
        // Repeated reports for one day and book accumulate in a single row: 30 and then 45 seconds
        // store 75. Progress is added up likewise, so callers must pass the amount gained since
        // the last report, not the position reached. Only updated_at is replaced.
        db.prepare_cached(
              "INSERT INTO reading_sessions (day, book_id, seconds, pages, progress, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(day, book_id) DO UPDATE SET "
              "seconds = seconds + excluded.seconds, pages = pages + excluded.pages, "
              "progress = progress + excluded.progress, updated_at = excluded.updated_at")
            ->bind_all(day, book_id, seconds, pages, progress, now)
            .run();
    });
    return nullptr;
}

app::CommandResult lib_stats(core::Core& core, const app::Args& args) {
    const std::string today = args.text("today");
    const std::int64_t days = args.i64("days");
    const std::int64_t year_start_ms = args.i64("yearStartMs");
    return compute_reading_stats(core, today, days, year_start_ms);
}

}  // namespace orvel::library
