#pragma once
// Finding a query in chapter texts, as the in-book search does it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::reader {

inline constexpr std::size_t k_max_search_hits = 300;
inline constexpr std::size_t k_snippet_context_chars = 40;

struct SearchHit {
    std::size_t chapter = 0;
    std::string snippet;
    std::size_t occurrence = 0;
};

// One character of the case fold both sides are compared in: A to Z lower-cased below
// U+00C0, the first character of the lower-case mapping from there on.
char32_t fold_char(char32_t c);

// Appends the chapter's hits (non-overlapping, in order) until the list holds the maximum.
// The query is already trimmed and not empty.
void search_in_text(std::string_view text, std::string_view query, std::size_t chapter, std::vector<SearchHit>& hits);

// A text book chapter without blank lines: lines trimmed, empty ones dropped, joined by "\n".
std::string tidy_text_lines(std::string_view text);

}  // namespace orvel::reader
