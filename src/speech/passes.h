#pragma once
// What the text passes of speech preparation share: a pass that rewrites every match of a
// pattern, and one that replaces single characters.
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/regex.h"

namespace orvel::speech {

// A group's text; empty when the group did not take part.
inline std::string_view group(const util::RegexMatch& m, std::size_t i) { return m.group(i).value_or(std::string_view()); }

// Every match replaced by what fn builds from it.
template <class Fn>
std::string rewrite(std::string_view text, const util::Regex& re, Fn&& fn) {
    return re.replace_all_with(text, [&](const util::RegexMatch& m) { return std::string(fn(m)); });
}

// Whether the text holds any of the given pieces: a pass whose pattern needs one of them is
// skipped when it is absent.
inline bool holds_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
    for (auto p : pieces)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

struct AsciiReplacement {
    char from;
    std::string_view to;
};
// Each listed ASCII character replaced by its text, in one pass: the same as one replace_chars
// after the other when no replacement holds a listed character.
std::string replace_ascii_chars(std::string_view text, std::initializer_list<AsciiReplacement> replacements);

// Every occurrence of a or b replaced by `with` (which may be empty).
std::string replace_chars(std::string_view text, char32_t a, char32_t b, std::string_view with);

}  // namespace orvel::speech
