/*
 * Splits text into dialogue spans, guesses a language from the scripts used, and cuts cleaned text
 * into pieces with a pause after each. Cleaned text is first divided at ellipses, and each part
 * longer than the maximum is then cut repeatedly at the best place near the limit. Lengths are
 * counted in characters while positions are byte offsets, so the cutting code maps between the
 * two. Spans are views into the text given, but pieces own their strings.
 */
#include "speech/segment.h"

#include <algorithm>
#include <optional>

#include "util/regex.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

// The first three values follow a cut inside a long part, by the kind of place where it was made.
// The ellipsis and span values go to the last piece of a part.
constexpr std::uint32_t k_pause_comma = 170;
constexpr std::uint32_t k_pause_clause = 110;
constexpr std::uint32_t k_pause_space = 60;
constexpr std::uint32_t k_pause_ellipsis = 480;
constexpr std::uint32_t k_pause_span = 180;

struct SegmentPatterns {
    // A quotation needs at least one character inside and ends at the first closing mark of its
    // own kind; an opening mark without its partner matches nothing.
    util::Regex quotation{R"("[^"]+"|“[^”]+”|「[^」]+」|『[^』]+』|‘[^’]+’)"};
    util::Regex korean_clause{R"((?:고|며|지만|는데|은데|던데|면서|니까|어서|아서|해서|므로|거나|든지|도록|려고|다가|자마자|으나|는지)\s)"};
    util::Regex english_clause{R"((?i)\s(?:and|but|which|that|because|while|although|when|where|so)\s)"};
};

const SegmentPatterns& patterns() {
    // Built on the first call and shared afterwards, so the patterns are compiled once.
    static const SegmentPatterns p;
    return p;
}

bool alphabetic_or_numeric(std::string_view s) {
    for (std::size_t p = 0; p < s.size();) {
        const char32_t c = util::decode_utf8(s, p);
        if (util::is_alphabetic(c) || util::is_numeric(c)) return true;
    }
    return false;
}

// A part after an ellipsis may begin with a comma, as in "…, yes"; leading commas and spaces go,
// but a trailing comma stays.
std::string_view trim_part(std::string_view s) {
    s = util::trim_ws(s);
    while (!s.empty() && (s.front() == ',' || s.front() == ' ')) s.remove_prefix(1);
    return util::trim_ws(s);
}

// Byte offsets of the first `count` character starts of s, then the end of the last of them.
std::vector<std::size_t> char_offsets(std::string_view s, std::size_t count) {
    std::vector<std::size_t> at;
    at.reserve(count + 1);
    std::size_t p = 0;
    for (; p < s.size() && at.size() < count; util::decode_utf8(s, p)) at.push_back(p);
    at.push_back(p);
    return at;
}

bool longer_than(std::string_view s, std::size_t chars) {
    std::size_t p = 0;
    // Decodes at most chars + 1 characters, so a long rest is not walked to its end for each cut.
    // With chars = 2, "ab" is false and "abc" is true.
    for (std::size_t n = 0; n <= chars; ++n) {
        if (p >= s.size()) return false;
        util::decode_utf8(s, p);
    }
    return true;
}

// Where to cut a rest longer than the maximum: a byte offset into the rest and the pause.
std::pair<std::size_t, std::uint32_t> find_cut(std::string_view rest, std::size_t max_len, std::size_t soft) {
    const auto at = char_offsets(rest, max_len);
    const std::size_t head_end = at[max_len];
    const std::string_view head = rest.substr(0, head_end);
    // Character index of a byte offset (a character start) within the head.
    auto index_of = [&](std::size_t byte) {
        return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), byte) - at.begin());
    };
    std::optional<std::size_t> last_mark;
    for (std::size_t i = 0; i < max_len; ++i) {
        const std::string_view ch = rest.substr(at[i], at[i + 1] - at[i]);
        if (ch == "," || ch == ";" || ch == "、" || ch == "，") last_mark = i;
    }
    // The cut goes after the mark, which stays with the earlier piece. With soft = 70, a mark at
    // index 70 qualifies and one at 69 does not.
    if (last_mark && *last_mark + 1 > soft) return {at[*last_mark + 1], k_pause_comma};
    std::optional<std::size_t> clause_end;
    // Both languages are tried on any text and the furthest end wins. A match includes its closing
    // space, so a word such as "and" stays at the end of the earlier piece.
    for (const auto* re : {&patterns().korean_clause, &patterns().english_clause})
        re->for_each_match(head, [&](const util::RegexMatch& m) {
            const std::size_t end = index_of(m.end());
            if (end > soft && (!clause_end || end > *clause_end)) clause_end = end;
            return true;
        });
    if (clause_end) return {at[*clause_end], k_pause_clause};
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < max_len; ++i)
        if (rest[at[i]] == ' ') last_space = i;
    if (last_space && *last_space > soft) return {at[*last_space], k_pause_space};
    // Even this cut falls between two characters, never inside a UTF-8 sequence.
    return {head_end, k_pause_space};
}

bool is_closing_mark(char32_t c) {
    return c == U'"' || c == U'\'' || c == U'\u201D' || c == U'\u2019' || c == U'\u300D' || c == U'\u300F' || c == U')' ||
           c == U']';
}

}  // namespace

std::vector<SpeechSpan> split_dialogue_spans(std::string_view text, bool dialogue) {
    if (!dialogue) return {{text, false}};
    std::vector<SpeechSpan> spans;
    std::size_t last = 0;
    patterns().quotation.for_each_match(text, [&](const util::RegexMatch& m) {
        // Text between quotations becomes a plain span; adjacent quotations leave no empty span
        // between them. The text He said "no" twice gives three spans, the middle one with its
        // quote marks.
        if (m.start() > last) spans.push_back({text.substr(last, m.start() - last), false});
        spans.push_back({m.str(), true});
        last = m.end();
        return true;
    });
    if (last < text.size()) spans.push_back({text.substr(last), false});
    if (spans.empty()) spans.push_back({text, false});
    return spans;
}

std::string_view detect_script_lang(std::string_view text) {
    std::size_t hangul = 0, kana = 0, han = 0, ascii = 0;
    for (std::size_t p = 0; p < text.size();) {
        const char32_t c = util::decode_utf8(text, p);
        if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7A3)) ++hangul;
        else if (c >= 0x3040 && c <= 0x30FF) ++kana;
        else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) ++han;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++ascii;
    }
    // Hangul wins with at least half as many characters as ASCII letters: 2 against 4 is "ko", 2
    // against 5 is not.
    if (hangul && 2 * hangul >= ascii) return "ko";
    // Checked before Han, because Japanese mixes both scripts and a single kana tells it from
    // Chinese.
    if (kana) return "ja";
    if (han && 2 * han >= ascii) return "zh";
    return "en";
}

std::string_view span_lang(std::string_view span, std::string_view text_lang) {
    for (std::size_t p = 0; p < span.size();)
        if (util::is_alphabetic(util::decode_utf8(span, p))) return detect_script_lang(span);
    return text_lang;
}

bool is_speakable(std::string_view text) {
    for (std::size_t p = 0; p < text.size();) {
        const char32_t c = util::decode_utf8(text, p);
        if (util::is_alphabetic(c) || util::is_numeric(c) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
            (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
            (c >= 0xF900 && c <= 0xFAFF))
            return true;
    }
    return false;
}

std::vector<SpeechPiece> segment_span(std::string_view cleaned, std::size_t max_len, std::size_t soft_limit,
                                      bool last_span, std::string_view collapsed) {
    std::vector<std::string_view> parts;
    // Text with n ellipses gives n + 1 parts, some possibly empty. "Wait…" gives "Wait" and an
    // empty part, so "Wait" is not the last part and gets the ellipsis pause.
    for (std::size_t start = 0;;) {
        const auto e = cleaned.find("…", start);
        if (e == std::string_view::npos) {
            parts.push_back(cleaned.substr(start));
            break;
        }
        parts.push_back(cleaned.substr(start, e - start));
        start = e + std::string_view("…").size();
    }
    std::vector<SpeechPiece> pieces;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string_view part = trim_part(parts[k]);
        if (part.empty() || !alphabetic_or_numeric(part)) continue;
        const std::size_t first = pieces.size();
        std::string_view rest = part;
        // Each cut lies past the start of the rest as long as max_len is above zero, so the rest
        // shrinks and the loop ends.
        while (longer_than(rest, max_len)) {
            const auto [cut, pause] = find_cut(rest, max_len, soft_limit);
            const std::string_view before = util::trim_ws(rest.substr(0, cut));
            if (!before.empty()) pieces.push_back({std::string(before), pause});
            rest = util::trim_ws(rest.substr(cut));
        }
        if (!rest.empty()) pieces.push_back({std::string(rest), 0});
        // Without a new piece, the line below would overwrite the pause of an earlier part, or
        // reach into an empty list.
        if (pieces.size() == first) continue;
        // Only the last piece of a part gets this pause; earlier ones keep the pause of their cut.
        // The final part of the last span takes its pause from the ending of the collapsed text,
        // not of the cleaned one.
        std::uint32_t end_pause;
        if (k + 1 < parts.size()) end_pause = k_pause_ellipsis;
        else if (!last_span) end_pause = k_pause_span;
        else end_pause = pause_after_ms(collapsed);
        pieces.back().pause_ms = end_pause;
    }
    return pieces;
}

// Looks past trailing whitespace and closing marks to the punctuation before them, so a text
// ending in Go!" gets 400. If nothing remains, the pause is 360.
std::uint32_t pause_after_ms(std::string_view text) {
    std::vector<char32_t> chars;
    for (std::size_t p = 0; p < text.size();) chars.push_back(util::decode_utf8(text, p));
    while (!chars.empty() && (util::is_white_space(chars.back()) || is_closing_mark(chars.back()))) chars.pop_back();
    if (chars.empty()) return 360;
    const std::size_t n = chars.size();
    switch (chars.back()) {
        case U'\u2026': return 480;
        // Three full stops count as an ellipsis, two do not; the length test comes first to keep
        // the indexes in range.
        case U'.': return n >= 3 && chars[n - 2] == U'.' && chars[n - 3] == U'.' ? 480 : 360;
        case U'!':
        case U'\uFF01': return 400;
        case U'?':
        case U'\uFF1F': return 420;
        case U':':
        case U';': return 280;
        default: return 360;
    }
}

}  // namespace orvel::speech
