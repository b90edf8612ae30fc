/*
 * Maps a file extension to a format and kind by scanning one fixed table, and a format name to its
 * kind by looking the name up in that same table.
 */
#include "core/book_kind.h"

#include <array>
#include <utility>

namespace orvel::core {

std::optional<FormatKind> format_for_extension(std::string_view ext) {
    // Views point at string literals, so results outlive the call. The size must equal the row
    // count: a spare row would be empty and match an empty extension.
    static constexpr std::array<std::pair<std::string_view, FormatKind>, 20> table{{
        {"md", {"md", "text"}},       {"markdown", {"md", "text"}}, {"txt", {"txt", "text"}},
        {"fb2", {"fb2", "text"}},     {"htm", {"html", "text"}},    {"html", {"html", "text"}},
        {"xhtml", {"html", "text"}},  {"epub", {"epub", "text"}},   {"docx", {"docx", "text"}},
        {"mobi", {"mobi", "text"}},   {"azw", {"mobi", "text"}},    {"azw3", {"mobi", "text"}},
        {"prc", {"mobi", "text"}},    {"pdf", {"pdf", "pdf"}},      {"cbz", {"cbz", "comic"}},
        {"zip", {"cbz", "comic"}},    {"cbr", {"cbr", "comic"}},    {"rar", {"cbr", "comic"}},
        {"cb7", {"cb7", "comic"}},    {"7z", {"cb7", "comic"}},
    }};
    for (const auto& [e, fk] : table)
        if (e == ext) return fk;
    return std::nullopt;
}

std::optional<std::string_view> kind_for_format(std::string_view format) {
    if (format == "folder") return "comic";
    // Every format is also its own extension.
    if (auto fk = format_for_extension(format); fk && fk->format == format) return fk->kind;
    // Aliases end here too: "zip" finds cbz, which differs from "zip".
    return std::nullopt;
}

}  // namespace orvel::core
