#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Database;
}

namespace orvel::library {

// Days are the interface's local calendar dates; the back end keeps no clock of its own for them.
// A day number counts days since 1970-01-01 (proleptic Gregorian).
using DayTotals = std::map<std::int64_t, std::int64_t>;

// "Y-M-D" with an optional "+" per piece, month 1..12 and day 1..31 (no month-length check:
// 2024-02-31 is 2 March). Years beyond ±1,000,000 are refused so the arithmetic stays in range.
std::optional<std::int64_t> parse_day(std::string_view text);
// The canonical text: year of at least four digits, two-digit month and day.
std::string format_day(std::int64_t day);

// Seconds per day number over the whole table, whatever the book. Texts that name the same date
// in different spellings are added together; unreadable day texts are skipped.
DayTotals load_day_totals(core::Database& db);

// The longest run of consecutive days of at least 60 seconds with first <= day <= last.
std::int64_t longest_streak(const DayTotals& totals, std::int64_t first, std::int64_t last);

struct TopEntry {
    std::optional<std::string> id;  // null for an author
    std::string name;
    std::int64_t seconds = 0;
};
// (authors, books), five of each at most, over the day texts from..to (compared as text),
// limited to books still in the catalogue and allowed by the private shelf.
std::pair<std::vector<TopEntry>, std::vector<TopEntry>> top_reading_lists(core::Database& db, std::string_view from,
                                                                          std::string_view to);

// The JSON form of a top list: {id, name, seconds} per entry.
nlohmann::ordered_json top_list_json(const std::vector<TopEntry>& list);

}  // namespace orvel::library
