#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/regex.h"

// Pattern passes over markup whose work stays linear in the text however many starts a hostile
// page holds that never close. A tag pattern is tried only where its opening can begin, anchored
// there, and one failed start tells which later starts cannot match either, so those are never tried:
// a plain regex pass would retry every later start, each scanning on to the end of the text.
namespace orvel::util {

// What one failed start says about the starts after it.
enum class TagMiss {
    none_later,           // the closer the pattern needs is missing: no later start can match
    none_before_next_gt,  // the pattern reads within one tag: no start before the next ">" can match
};

struct TagPattern {
    // `opening`: the pattern's first fixed part (say "(?i)<h1\b"); `whole`: the full pattern.
    // Matches are those of `whole` on its own, left to right, not overlapping.
    TagPattern(std::string_view opening, std::string_view whole, TagMiss miss);

    Regex opening;
    Regex anchored;  // `whole` with \G in front: it matches only at the offset it is given
    TagMiss miss;
};

// Calls fn for each match in order; fn returns false to stop.
void for_each_tag_match(const TagPattern& p, std::string_view text, const std::function<bool(const RegexMatch&)>& fn);
std::optional<RegexMatch> first_tag_match(const TagPattern& p, std::string_view text);
// The text with each match replaced by fn's result.
std::string replace_tag_matches(const TagPattern& p, std::string_view text,
                                const std::function<std::string(const RegexMatch&)>& fn);
std::string remove_tag_matches(const TagPattern& p, std::string_view text);

}  // namespace orvel::util
