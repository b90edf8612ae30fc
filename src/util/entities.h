#pragma once
// The HTML named character references (the WHATWG list), generated into entities_table.cpp
// by scripts/gen-entities.py.
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvel::util {

struct NamedReference {
    std::string_view name;  // as written after "&": "eacute;", or "eacute" for a legacy form
    std::string_view text;  // UTF-8
};

// Sorted by name, byte by byte.
extern const NamedReference k_named_references[];
extern const std::size_t k_named_reference_count;

// The longest name with its semicolon, and the longest legacy name (without one).
inline constexpr std::size_t k_longest_reference_name = 32;
inline constexpr std::size_t k_longest_legacy_reference_name = 6;

// The text of a name written exactly so ("amp;", "amp"); nothing for an unknown name.
std::optional<std::string_view> find_named_reference(std::string_view name);

}  // namespace orvel::util
