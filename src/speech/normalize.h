#pragma once
// The language normalisers: what a voice would misread (numbers, dates, money, units,
// abbreviations, symbols, asides) written out as spoken Korean or English. Pure, never fail,
// safe on any thread.
#include <string>
#include <string_view>

namespace orvel::speech {

std::string normalize_korean(std::string_view text);
std::string normalize_english(std::string_view text);

// Every occurrence of a or b replaced by `with` (which may be empty).
std::string replace_chars(std::string_view text, char32_t a, char32_t b, std::string_view with);

}  // namespace orvel::speech
