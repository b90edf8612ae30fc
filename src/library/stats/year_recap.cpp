/*
 * Builds the recap of one calendar year and saves picture data sent by the interface as a PNG
 * file. The recap takes its seconds, reading days and longest streak from the same day totals as
 * the general statistics, cut to the year's first and last day number. Finished books are chosen
 * by the millisecond bounds the caller passes instead, because finished_at is a point in time and
 * not a calendar date. The top lists come from the shared query, given the year's first and last
 * date as text.
 */
#include "library/commands.h"

#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "annotations/exports.h"
#include "app/args.h"
#include "core/core.h"
#include "core/db.h"
#include "library/privacy/secret.h"
#include "library/stats/reading_stats.h"

namespace orvel::library {

namespace {

using nlohmann::ordered_json;

// The years the recap covers as four-digit dates; the screen only ever asks for the current one.
constexpr std::int32_t k_first_year = 1;
constexpr std::int32_t k_last_year = 9999;

// Padded to four digits so that the dates built from it sort as text in calendar order, which
// top_reading_lists relies on.
std::string year_text(std::int32_t year) { return fmt::format("{:04}", year); }

ordered_json compute_year_recap(core::Core& core, std::int32_t year, std::int64_t start_ms, std::int64_t end_ms) {
    // Must come before the dates are built: within these limits both texts parse, so the results
    // of parse_day below can be dereferenced unchecked.
    if (year < k_first_year || year > k_last_year) throw Failure("bad year");
    return core.with_db([&](core::Database& db) {
        const std::string first_text = year_text(year) + "-01-01";
        const std::string last_text = year_text(year) + "-12-31";
        const DayTotals totals = load_day_totals(db);
        const std::int64_t first = *parse_day(first_text);
        const std::int64_t last = *parse_day(last_text);

        std::array<std::int64_t, 12> monthly{};
        std::int64_t days_read = 0;
        for (auto it = totals.lower_bound(first); it != totals.end() && it->first <= last; ++it) {
            // The canonical text of the day number gives its month.
            const std::string text = format_day(it->first);
            // Counted from the end, where the text always closes with "MM-DD": in "2024-03-09" the
            // two characters from position 5 are "03", which goes to monthly[2].
            const int month = std::stoi(text.substr(text.size() - 5, 2));
            monthly[month - 1] += it->second;
            // The same threshold of 60 seconds that longest_streak applies. Shorter days still add
            // to their month.
            if (it->second >= 60) ++days_read;
        }

        ordered_json finished = ordered_json::array();
        // The start is included and the end is not, so a book finished exactly at the turn of the
        // year belongs to one recap only when the callers' bounds meet.
        auto st = db.prepare(
            "SELECT id, title, author, finished_at FROM books WHERE finished = 1 AND finished_at >= ?1 AND finished_at < ?2 "
            "AND deleted_at IS NULL AND " +
            secret_books_filter("id") + " ORDER BY finished_at");
        st.bind_all(start_ms, end_ms);
        while (st.step()) {
            // SQLite columns can hold values of any type, so the types are checked before reading.
            // One unexpected value fails the whole recap; only the author may be null.
            if (st.column_type(0) != core::ColumnType::Text || st.column_type(1) != core::ColumnType::Text ||
                st.column_type(3) != core::ColumnType::Integer ||
                !(st.is_null(2) || st.column_type(2) == core::ColumnType::Text))
                throw core::DbError("unexpected column type in finished books");
            ordered_json b;
            b["id"] = st.text(0);
            b["title"] = st.text(1);
            b["author"] = st.is_null(2) ? ordered_json(nullptr) : ordered_json(st.text(2));
            b["finishedAt"] = st.int64(3);
            finished.push_back(std::move(b));
        }

        auto [authors, books] = top_reading_lists(db, first_text, last_text);
        std::int64_t seconds = 0;
        for (auto m : monthly) seconds += m;

        ordered_json out;
        out["year"] = year;
        out["seconds"] = seconds;
        out["daysRead"] = days_read;
        // Days outside the year are not seen, so a streak running over New Year counts only from 1
        // January.
        out["longestStreak"] = longest_streak(totals, first, last);
        out["monthly"] = monthly;
        out["finished"] = std::move(finished);
        out["topAuthors"] = top_list_json(authors);
        out["topBooks"] = top_list_json(books);
        return out;
    });
}

}  // namespace

app::CommandResult lib_year_recap(core::Core& core, const app::Args& args) {
    const std::int64_t year = args.i64("year");
    // Checked before the cast below, which would otherwise wrap a large number into some other
    // year. A value that fits but lies outside 1 to 9999 is refused later as "bad year".
    if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max())
        args.fail("year", fmt::format("invalid value: integer `{}`, expected i32", year));
    const std::int64_t start_ms = args.i64("yearStartMs");
    const std::int64_t end_ms = args.i64("yearEndMs");
    return compute_year_recap(core, static_cast<std::int32_t>(year), start_ms, end_ms);
}

app::CommandResult lib_save_png(core::Core&, const app::Args& args) {
    const std::string path = args.text("path");
    const std::string data = args.text("dataBase64");
    // The data is passed on still encoded, together with the required extension and the message
    // for a wrong one.
    annotations::save_interface_bytes(
        path, data, {.extension = ".png", .wrong_extension = "only .png files", .failure_names_path = false});
    return nullptr;
}

}  // namespace orvel::library
