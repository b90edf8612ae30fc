#pragma once
// The language normalisers: what a voice would misread (numbers, dates, money, units,
// abbreviations, symbols, asides) written out as spoken Korean or English. Pure, never fail,
// safe on any thread.
#include <string>
#include <string_view>

namespace orvel::speech {

std::string normalize_korean(std::string_view text);
std::string normalize_english(std::string_view text);

}  // namespace orvel::speech
