/*
 * Collapses white space in one pass over the decoded characters, counting as it goes, so the
 * length test at the end needs no second reading.
 */
#include <string>
#include <string_view>

#include "util/unicode.h"
#include "web/web_preview.h"

// Apart from the preview's command, so that the feed readers use it without the network.
namespace orvel::web {

std::string shorten(std::string_view text, std::size_t n) {
    std::string joined;
    joined.reserve(text.size());
    std::size_t pos = 0;
    std::size_t chars = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = util::decode_utf8(text, pos);
        if (util::is_white_space(c)) {
            // Stays false until something is written, which drops leading space; trailing space is
            // never flushed.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined += ' ';
            ++chars;
            pending_space = false;
        }
        joined.append(text.substr(start, pos - start));
        ++chars;
    }
    if (chars <= n) return joined;
    // With n = 3, "ab cd" is first cut to "ab " and then ends as "ab…".
    std::string cut(util::trim_ws_end(util::take_chars(joined, n)));
    cut += "\u2026";
    return cut;
}

}  // namespace orvel::web
