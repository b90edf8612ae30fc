/*
 * Turns a rendered wiki page into the HTML of a chapter and reads subpage links and an author's
 * name out of such pages. clean_wiki_page copies the text around the header boxes, passes it
 * through remove_licence_boxes, then extracts the article and strips its image tags. Both cutting
 * steps find a box by the class of its opening div and ask find_div_end where it closes; a box
 * that never closes ends the cutting, and the text from there on is kept. The patterns are built
 * on first use and are the only state that outlives a call.
 */
#include "web/wiki_page.h"

#include <cstdint>
#include <set>

#include "util/regex.h"
#include "util/tag_scan.h"
#include "util/unicode.h"
#include "util/url.h"
#include "util/zip.h"
#include "web/readability.h"

namespace orvel::web {

namespace {

using util::TagMiss;
using util::TagPattern;

// Visible characters a section may hold besides the box and still be cut with it: 40 goes, 41
// stays.
constexpr std::size_t k_near_empty_section = 40;
constexpr std::string_view k_section_close = "</section>";

const TagPattern& header_box_pattern() {
    static const TagPattern p(R"(<div\b)", R"(<div\b[^>]*\bclass="[^"]*\bwst-header\b)", TagMiss::none_before_next_gt);
    return p;
}
const TagPattern& licence_box_pattern() {
    static const TagPattern p(R"(<div\b)", R"(<div\b[^>]*\bclass="[^"]*\blicenseContainer\b)",
                              TagMiss::none_before_next_gt);
    return p;
}
// Group 1 holds the slash of a self-closed div, which is how find_div_end knows not to count it as
// open.
const TagPattern& div_tag_pattern() {
    static const TagPattern p(R"(</?div\b)", R"(<div\b[^>]*?(/?)>|</div\s*>)", TagMiss::none_before_next_gt);
    return p;
}
// Without its closer no later block can close either.
const TagPattern& style_block_pattern() {
    static const TagPattern p(R"(<style\b)", R"((?s)<style\b.*?</style>)", TagMiss::none_later);
    return p;
}
const TagPattern& tag_pattern() {
    static const TagPattern p(R"(<)", R"(<[^>]+>)", TagMiss::none_before_next_gt);
    return p;
}
const TagPattern& img_tag_pattern() {
    static const TagPattern p(R"(<img\b)", R"(<img\b[^>]*>)", TagMiss::none_later);
    return p;
}
const util::Regex& author_link_pattern() {
    static const util::Regex re(R"(저자:\s*(?:<[^>]+>\s*)*<a\b[^>]*>([^<]+)</a>)");
    return re;
}
const util::Regex& subpage_href_pattern() {
    static const util::Regex re(R"re(href="\./([^"#?]+)")re");
    return re;
}

// The end of the section opening tag (`<section data-mw-section-id="...">`) that starts exactly at
// `at`, if one does.
std::optional<std::size_t> section_open_end(std::string_view html, std::size_t at) {
    constexpr std::string_view head = R"(<section data-mw-section-id=")";
    if (html.compare(at, head.size(), head) != 0) return std::nullopt;
    const std::size_t quote = html.find('"', at + head.size());
    // The tag must end right after this attribute. With the tag at 0 and the id "3", the quote is
    // at 30, the bracket at 31 and the result is 32; a second attribute gives nothing.
    if (quote == std::string_view::npos || quote + 1 >= html.size() || html[quote + 1] != '>') return std::nullopt;
    return quote + 2;
}

std::string underscores(std::string s) {
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

}  // namespace

// Counts depth over the div tags from pos on: open, open, close, close runs 1, 2, 1, 0, and the
// end is taken at the 0. A self-closed div leaves the depth alone, so as the first tag it is its
// own end. A closing tag met at depth 0 gives nothing.
std::optional<std::size_t> find_div_end(std::string_view html, std::size_t pos) {
    if (pos > html.size()) return std::nullopt;
    const std::string_view rest = html.substr(pos);
    long depth = 0;
    std::optional<std::size_t> end;
    util::for_each_tag_match(div_tag_pattern(), rest, [&](const util::RegexMatch& m) {
        const bool closing = m.str().starts_with("</");
        if (closing) {
            if (depth == 0) return false;
            --depth;
        } else if (m.group(1).value_or("").empty()) {
            ++depth;
        }
        if (depth == 0) {
            end = pos + m.end();
            return false;
        }
        return true;
    });
    return end;
}

namespace {

// The first occurrence of a needle at or after positions that never go back: each byte of the
// text is searched once however often it is asked.
struct ForwardFinder {
    std::string_view text, needle;
    std::size_t found = 0;
    bool searched = false;
    std::size_t next(std::size_t from) {
        // Searches again only when the last hit lies before `from`; a hit further on is still the
        // nearest one, and npos stays npos.
        if (!searched || (found != std::string_view::npos && found < from)) {
            found = text.find(needle, from);
            searched = true;
        }
        return found;
    }
};

// prefix[i]: the visible characters that start before byte i (outside style blocks and tags).
std::vector<std::uint32_t> visible_prefix(std::string_view html) {
    std::vector<bool> hidden(html.size(), false);
    auto hide = [&](const util::RegexMatch& m) {
        for (std::size_t i = m.start(); i < m.end(); ++i) hidden[i] = true;
        return true;
    };
    // Style blocks are hidden first, so that their rules do not count as text.
    util::for_each_tag_match(style_block_pattern(), html, hide);
    util::for_each_tag_match(tag_pattern(), html, [&](const util::RegexMatch& m) {
        return hidden[m.start()] ? true : hide(m);
    });
    // One entry more than there are bytes, so that the end of the text is a valid index. "a b"
    // gives 0, 1, 1, 2, and the count between two offsets is a single subtraction.
    std::vector<std::uint32_t> prefix(html.size() + 1, 0);
    std::uint32_t count = 0;
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t from = i;
        const char32_t c = util::decode_utf8(html, i);
        for (std::size_t k = from; k < i; ++k) prefix[k] = count;
        if (!hidden[from] && !util::is_white_space(c)) ++count;
    }
    prefix[html.size()] = count;
    return prefix;
}

}  // namespace

// One pass that copies the text around the boxes. The section a box sits in is the last section
// opening already copied; what is known about each copied section (where it starts, how much
// visible text follows it) is kept, so that no box makes the pass look back over the text.
std::string remove_licence_boxes(std::string_view in) {
    constexpr std::string_view section_text = "<section";
    const std::vector<std::uint32_t> vis = visible_prefix(in);
    auto visible = [&](std::size_t a, std::size_t b) -> std::uint64_t { return vis[b] - vis[a]; };

    struct Open {
        std::size_t out_at;
        std::uint64_t visible;  // from this opening to the next one, or to the end of the copy
    };
    std::string out;
    out.reserve(in.size());
    std::vector<Open> opens;
    std::vector<std::size_t> section_texts;  // every "<section" in the copy
    ForwardFinder texts{in, section_text}, closes{in, k_section_close};

    // Appends in[a, b) and records the sections in it by their offsets in the copy, which differ
    // from the input's once something was cut. Text before a new opening is credited to the
    // opening before it.
    auto copy = [&](std::size_t a, std::size_t b) {
        std::size_t counted = a;
        for (std::size_t at = texts.next(a); at != std::string_view::npos && at + section_text.size() <= b;
             at = texts.next(at + 1)) {
            const std::size_t out_at = out.size() + (at - a);
            section_texts.push_back(out_at);
            // An opening of another form stays in section_texts only: it can keep a section from
            // being cut but is never itself the one cut.
            if (auto tag_end = section_open_end(in, at); !tag_end || *tag_end > b) continue;
            if (!opens.empty()) opens.back().visible += visible(counted, at);
            opens.push_back({out_at, 0});
            counted = at;
        }
        if (!opens.empty()) opens.back().visible += visible(counted, b);
        out.append(in.substr(a, b - a));
    };

    std::size_t pos = 0;
    while (true) {
        auto m = util::first_tag_match(licence_box_pattern(), in.substr(pos));
        if (!m) break;
        const std::size_t p = pos + m->start();
        auto end = find_div_end(in, p);
        if (!end) break;
        copy(pos, p);
        pos = *end;
        if (opens.empty()) continue;
        const std::size_t close = closes.next(pos);
        if (close == std::string_view::npos) continue;
        const std::size_t s_end = close + k_section_close.size();
        const Open open = opens.back();
        // With another section opening before the closer, the closer may belong to that inner
        // section, so only the box is cut.
        const bool nested = (!section_texts.empty() && section_texts.back() > open.out_at) || texts.next(pos) < close;
        // Text before the box plus text after it: 12 + 5 = 17 cuts the section, 30 + 11 = 41
        // leaves it.
        if (nested || open.visible + visible(pos, s_end) > k_near_empty_section) continue;
        // Takes back the part of the section already copied. Both lists must lose their entries
        // from there on, or they would point past the end of the copy.
        out.resize(open.out_at);
        opens.pop_back();
        while (!section_texts.empty() && section_texts.back() >= open.out_at) section_texts.pop_back();
        pos = s_end;
    }
    copy(pos, in.size());
    return out;
}

std::size_t visible_length(std::string_view html) {
    const std::string plain = util::remove_tag_matches(tag_pattern(), util::remove_tag_matches(style_block_pattern(), html));
    std::size_t n = 0, pos = 0;
    while (pos < plain.size())
        if (!util::is_white_space(util::decode_utf8(plain, pos))) ++n;
    return n;
}

// The title must come in "_" form, as the names are compared in it. For "A_B", "./A%20B/1" gives
// "A_B/1", while "./A_B" has no slash after the title and is passed over. Names keep the order of
// the page.
std::vector<std::string> subpage_links(std::string_view html, std::string_view title) {
    const std::string prefix = std::string(title) + "/";
    std::vector<std::string> names;
    std::set<std::string> seen;
    subpage_href_pattern().for_each_match(html, [&](const util::RegexMatch& m) {
        std::string name = underscores(util::percent_decode_lossy(m.group(1).value_or("")));
        if (name.starts_with(prefix) && seen.insert(name).second) names.push_back(std::move(name));
        return names.size() < MAX_SUBPAGES;
    });
    return names;
}

// Only the first match counts: if its text is blank the answer is nothing, even when another
// author link follows.
std::optional<std::string> wiki_page_author(std::string_view html) {
    auto m = author_link_pattern().find(html);
    if (!m) return std::nullopt;
    std::string name(util::trim_ws(m->group(1).value_or("")));
    if (name.empty()) return std::nullopt;
    return name;
}

std::string clean_wiki_page(std::string_view page, std::string_view title, std::string_view wiki_origin) {
    // The text around the header boxes is copied once, so that many boxes cost no more than one.
    std::string html;
    html.reserve(page.size());
    std::size_t pos = 0;
    while (true) {
        auto m = util::first_tag_match(header_box_pattern(), page.substr(pos));
        if (!m) break;
        const std::size_t start = pos + m->start();
        auto end = find_div_end(page, start);
        if (!end) break;
        html.append(page.substr(pos, start - pos));
        pos = *end;
    }
    html.append(page.substr(pos));
    html = remove_licence_boxes(html);
    // An origin or title that makes no address gives an empty chapter body, not an error.
    auto base = util::Url::parse(std::string(wiki_origin) + "/wiki/");
    if (!base) return {};
    auto address = base->join(title);
    if (!address) return {};
    const ReadableArticle article = extract_readable(html, *address);
    return util::remove_tag_matches(img_tag_pattern(), article.content);
}

}  // namespace orvel::web
