#pragma once
// The card of a web address before it is saved: title, site, byline, excerpt, lead image,
// word count and reading time, and the book already saved from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

namespace orvel::web {

inline constexpr std::size_t k_min_meta_excerpt_chars = 20;
inline constexpr std::size_t k_excerpt_chars = 240;
inline constexpr double k_words_per_minute = 220.0;

// White space collapsed to single spaces; a text longer than n characters is cut to its first
// n, trailing white space dropped, and "…" appended.
std::string shorten(std::string_view text, std::size_t n);

// Words: space-separated runs, except that a text mostly of kana or ideographs (not Hangul)
// counts two characters as one word.
std::uint64_t count_words(std::string_view text);

// Reading time in whole minutes, at least 1.
std::uint32_t reading_minutes(std::uint64_t words);

// The id of the library book saved from exactly this address, when that book still exists.
// Never fails: every problem reads as an unsaved page.
std::optional<std::string> saved_book_for_url(core::Core& core, std::string_view url);

// The whole preview of the typed address. Throws Failure with the text the command answers.
nlohmann::ordered_json preview_web_page(core::Core& core, std::string_view url);

}  // namespace orvel::web
