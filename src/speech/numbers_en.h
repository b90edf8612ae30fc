#pragma once
// Numbers as English words (American usage: no "and" after "hundred", a hyphen between tens
// and units, short scale words up to "trillion").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::speech {

std::string english_cardinal(std::uint64_t n);
std::string english_ordinal(std::uint64_t n);
// A number text (digits, optional commas, an optional point and fraction digits).
std::string english_decimal(std::string_view t);
// Commas removed, then an optional "+" and ASCII digits within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_grouped_integer(std::string_view t);
// The same without removing commas.
std::optional<std::uint64_t> parse_plain_integer(std::string_view t);

}  // namespace orvel::speech
