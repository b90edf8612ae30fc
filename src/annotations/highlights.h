#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Database;
class Statement;
}  // namespace orvel::core

namespace orvel::annotations {

// The highlight colours, in the order every picker and filter shows them.
inline constexpr std::array<std::string_view, 5> k_highlight_colors = {"yellow", "green", "blue", "pink", "purple"};

// The columns of a highlight in the order highlight_from_row reads them.
inline constexpr std::string_view k_highlight_columns =
    "id, book_id, kind, chapter, start, \"end\", text, color, note, created_at, updated_at";

// Throws Failure("unknown color") unless the name is one of the five, byte for byte.
void check_highlight_color(std::string_view color);
// The Highlight record of columns 0 to 10 of the current row; a column of another type fails.
nlohmann::ordered_json highlight_from_row(const core::Statement& st);
// The stored highlight; Failure("highlight not found") when no row has the id. The caller
// holds the database mutex.
nlohmann::ordered_json highlight_by_id(core::Database& db, std::int64_t id);

}  // namespace orvel::annotations
