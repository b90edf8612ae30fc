#pragma once
#include <string>
#include <string_view>

namespace orvel::library {

// A typed tag as stored: Unicode white space trimmed, the leading "#" characters dropped,
// inner white-space runs made one space. Empty when nothing is left.
std::string normalize_tag(std::string_view text);

}  // namespace orvel::library
