/*
 * Finds matches in two steps: the opening pattern locates a candidate, then the anchored pattern
 * must match exactly there, so the full pattern is not tried at every position. The first-match,
 * replacing and removing functions all run on for_each_tag_match.
 */
#include "util/tag_scan.h"

#include <fmt/format.h>

namespace orvel::util {
namespace {

// Inline flags stay at the front, so the anchor comes after them.
std::string anchored_pattern(std::string_view whole) {
    std::size_t flags = 0;
    if (whole.starts_with("(?")) {
        std::size_t close = whole.find(')');
        std::string_view inside = whole.substr(2, close == std::string_view::npos ? 0 : close - 2);
        if (close != std::string_view::npos && inside.find_first_not_of("imsx") == std::string_view::npos)
            flags = close + 1;
    }
    // The group keeps an alternation wholly behind the anchor: (?is)a|b becomes (?is)\G(?:a|b). A
    // start such as (?:x) is not taken for flags.
    return fmt::format("{}\\G(?:{})", whole.substr(0, flags), whole.substr(flags));
}

}  // namespace

TagPattern::TagPattern(std::string_view opening_pattern, std::string_view whole, TagMiss m)
    : opening(opening_pattern), anchored(anchored_pattern(whole)), miss(m) {}

void for_each_tag_match(const TagPattern& p, std::string_view text, const std::function<bool(const RegexMatch&)>& fn) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto start = p.opening.find(text, pos);
        if (!start) return;
        const std::size_t at = start->start();
        if (auto m = p.anchored.find(text, at)) {
            if (!fn(*m)) return;
            // After an empty match the search moves on one byte, or it would find the same place
            // again.
            pos = m->end() > at ? m->end() : at + 1;
            continue;
        }
        // With none_later a single miss ends the walk. Otherwise the search resumes after the next
        // ">", and ends if there is none.
        if (p.miss == TagMiss::none_later) return;
        const std::size_t gt = text.find('>', at);
        if (gt == std::string_view::npos) return;
        pos = gt + 1;
    }
}

std::optional<RegexMatch> first_tag_match(const TagPattern& p, std::string_view text) {
    std::optional<RegexMatch> first;
    for_each_tag_match(p, text, [&](const RegexMatch& m) {
        first = m;
        return false;
    });
    return first;
}

std::string replace_tag_matches(const TagPattern& p, std::string_view text,
                                const std::function<std::string(const RegexMatch&)>& fn) {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for_each_tag_match(p, text, [&](const RegexMatch& m) {
        out.append(text.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
        return true;
    });
    // Without a match last is still 0, so this copies the whole text.
    out.append(text.substr(last));
    return out;
}

std::string remove_tag_matches(const TagPattern& p, std::string_view text) {
    return replace_tag_matches(p, text, [](const RegexMatch&) { return std::string(); });
}

}  // namespace orvel::util
