#pragma once
// The HTML parser's tree building looks through the open elements for nearly every tag, so its
// cost grows with the nesting depth times the length: a megabyte of nested <div> takes minutes.
// Before markup reaches it, the nesting is followed here the way the parser builds its tree
// (implied end tags, scopes, elements it reopens), and tags that would open an element past the
// limit are taken out with their end tags; their content stays where it was.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::util {

inline constexpr std::size_t k_html_nesting_limit = 256;

// The markup with the tags past the limit taken out, and `cuts` (ascending offsets into the
// markup) moved to the same places in it; nothing when no element is nested that deep.
std::optional<std::string> flatten_deep_html(std::string_view html, std::vector<std::size_t>& cuts,
                                             std::size_t limit = k_html_nesting_limit);

}  // namespace orvel::util
