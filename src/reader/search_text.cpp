/*
 * Searches a chapter by comparing folded characters and cuts a snippet of the original text around
 * each hit. Folding turns one character into exactly one, so an index into the folded text is also
 * a character index into the original; a cursor walks the UTF-8 bytes to find the matching offset.
 * The line tidying at the end is independent of the search.
 */
#include "reader/search_text.h"

#include <algorithm>

#include "util/markup.h"
#include "util/unicode.h"

namespace orvel::reader {

namespace {

std::u32string to_chars(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    // decode_utf8 moves pos on itself, which is why the loop has no step.
    for (std::size_t pos = 0; pos < s.size();) out.push_back(util::decode_utf8(s, pos));
    return out;
}

}  // namespace

char32_t fold_char(char32_t c) {
    if (c < 0xC0) return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
    return util::lower_first(c);
}

void search_in_text(std::string_view text, std::string_view query, std::size_t chapter, std::vector<SearchHit>& hits) {
    // A full list returns before any decoding, so further chapters cost almost nothing.
    if (hits.size() >= k_max_search_hits) return;
    std::u32string q = to_chars(query);
    for (auto& c : q) c = fold_char(c);
    const std::size_t m = q.size();
    if (m == 0) return;
    // Only the folded characters are kept; snippets are cut from the original bytes.
    std::u32string f;
    f.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        // Either branch must add one element per character, or the snippet offsets would drift
        // from the hits.
        if (b < 0x80) {
            f.push_back(fold_char(b));
            ++pos;
        } else {
            f.push_back(fold_char(util::decode_utf8(text, pos)));
        }
    }
    const std::size_t n = f.size();
    if (m > n) return;

    const std::size_t ctx = k_snippet_context_chars;
    std::size_t cursor_char = 0, cursor_byte = 0;
    // Snippet starts never move back, so the cursor is only ever moved forward.
    auto advance_to = [&](std::size_t char_index) {
        while (cursor_char < char_index) {
            util::decode_utf8(text, cursor_byte);
            ++cursor_char;
        }
    };
    std::size_t occurrence = 0;
    for (std::size_t i = 0; i + m <= n;) {
        if (f[i] != q[0] || !std::equal(q.begin() + 1, q.end(), f.begin() + static_cast<std::ptrdiff_t>(i + 1))) {
            ++i;
            continue;
        }
        // With 40 characters of context, a 5-character hit at 100 in a text of 120 gives the
        // window 60 to 120: cut at the front, so it gets a leading ellipsis, but none at the end.
        const std::size_t start = i > ctx ? i - ctx : 0;
        const std::size_t end = std::min(i + m + ctx, n);
        advance_to(start);
        std::string window;
        // pos is a copy of the cursor: the window runs past the hit, and the next snippet may
        // start inside it.
        for (std::size_t k = start, pos = cursor_byte; k < end; ++k) util::append_utf8(window, util::decode_utf8(text, pos));
        std::string snippet;
        if (i > ctx) snippet += "\u2026";
        snippet += util::collapse_whitespace(window);
        if (i + m + ctx < n) snippet += "\u2026";
        hits.push_back(SearchHit{chapter, std::move(snippet), occurrence});
        if (hits.size() >= k_max_search_hits) return;
        ++occurrence;
        // Going on behind the hit keeps hits apart: "aa" in "aaaa" is found at 0 and 2, not at 1.
        i += m;
    }
}

std::string tidy_text_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = util::trim_ws(text.substr(0, nl));
        if (!line.empty()) {
            // The break goes before every line but the first, so " a \n\n b" becomes "a\nb" with
            // none at the end.
            if (!out.empty()) out += '\n';
            out += line;
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace orvel::reader
