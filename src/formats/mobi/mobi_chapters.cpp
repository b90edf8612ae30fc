/*
 * Turns decoded book text into titled chapters whose image references point at names under img/.
 * build_mobi_chapters looks for html starts: two or more send each document through document_mode,
 * otherwise page_mode cuts one stream at page breaks or headings and mobi_chapter_parts divides
 * the long pieces. Both paths strip the markup before they rewrite images through the caller's
 * resolver. The patterns are function-local statics, built on first use and shared by later calls.
 */
#include "formats/mobi/mobi_chapters.h"

#include <fmt/format.h>

#include "util/markup.h"
#include "util/regex.h"
#include "util/tag_scan.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

using util::Regex;
using util::RegexMatch;
using util::TagMiss;
using util::TagPattern;

// Patterns whose failed start would otherwise be retried at every later start (a lazy run to a
// closer that is missing, or "[^>]*>" without a ">") go through the tag scanner, so a book full
// of unclosed openings costs one pass.
const Regex& html_open_re() {
    static const Regex re("(?i)<html[\\s>]");
    return re;
}
// The optional closing tag is consumed together with the opening one, so a pair counts as one page
// break.
const Regex& mbp_pagebreak_re() {
    static const Regex re("(?i)<mbp:pagebreak\\s*/?>(\\s*</mbp:pagebreak>)?");
    return re;
}
// The whitespace before the attribute belongs to the match, so removing aid from a p tag that also
// has a class leaves one space before class.
const Regex& amzn_attr_re() {
    static const Regex re("\\s(aid|data-AmznRemoved[-a-z]*|data-AmznPageBreak)\\s*=\\s*[\"'][^\"']*[\"']");
    return re;
}
// Group 2 is the heading's inner markup, read by document_title and part_title.
const TagPattern& heading_re() {
    static const TagPattern re("(?i)<h[12]\\b", "(?is)<h([12])\\b[^>]*>(.*?)</h[12]\\s*>", TagMiss::none_later);
    return re;
}
const TagPattern& title_re() {
    static const TagPattern re("(?i)<title", "(?is)<title[^>]*>(.*?)</title\\s*>", TagMiss::none_later);
    return re;
}
const TagPattern& block_re() {
    static const TagPattern re("(?i)<(p|div|h[1-6]|center)\\b",
                               "(?is)<(p|div|h[1-6]|center)\\b[^>]*>(.*?)</(p|div|h[1-6]|center)\\s*>",
                               TagMiss::none_later);
    return re;
}
const Regex& para_end_re() {
    static const Regex re("(?i)</(p|div)\\s*>");
    return re;
}
// Leading zeros stay outside group 1, so recindex="00012" yields 12. An img tag without recindex
// says nothing about the next img tag, so a miss must not end the search as a missing heading
// closer does.
const TagPattern& recindex_img_re() {
    static const TagPattern re("(?i)<img\\b", "(?i)<img\\b[^>]*?\\brecindex\\s*=\\s*[\"']?0*(\\d+)[\"']?[^>]*>",
                               TagMiss::none_before_next_gt);
    return re;
}
// The optional query stops at a quote, a closing parenthesis or whitespace, so a reference inside
// a CSS url() leaves its parenthesis in place.
const Regex& kindle_embed_re() {
    static const Regex re("(?i)kindle:embed:([0-9A-V]{4})(\\?[^\"')\\s]*)?");
    return re;
}
// Matches the whole img tag and not just its address, because insert_svg_flows puts svg markup in
// its place.
const TagPattern& svg_flow_img_re() {
    static const TagPattern re(
        "(?i)<img\\b",
        "(?is)<img\\b[^>]*?\\bsrc\\s*=\\s*[\"']kindle:flow:([0-9A-V]{4})\\?mime=image/svg\\+xml[\"'][^>]*>",
        TagMiss::none_before_next_gt);
    return re;
}
const Regex& kindle_flow_re() {
    static const Regex re("(?i)kindle:flow:[0-9A-V]{4}(\\?[^\"')\\s]*)?");
    return re;
}
const TagPattern& xml_prolog_re() {
    static const TagPattern re("(?i)<(\\?xml|!DOCTYPE)", "(?is)<\\?xml[^>]*>|<!DOCTYPE[^>]*>", TagMiss::none_later);
    return re;
}

// The strip pattern in one pass, leftmost first like the single expression
//   (?is)<(head|script|style)\b.*?</(head|script|style)\s*>|</?(html|body|mbp:[a-z]+|guide|reference)\b[^>]*>|<\?xml[^>]*>|<!DOCTYPE[^>]*>
// A block that finds no closer means no later block can, and a tag that finds no ">" means
// nothing later can match, so neither is ever tried again.
struct StripPatterns {
    // Only finds candidates; block and tag begin with \G, which pins them to the candidate's
    // position instead of letting them search ahead.
    Regex opening{"(?i)<(?:(?:head|script|style)\\b|/?(?:html|body|mbp:[a-z]+|guide|reference)\\b|\\?xml|!DOCTYPE)"};
    Regex block{"(?is)\\G<(head|script|style)\\b.*?</(head|script|style)\\s*>"};
    Regex tag{"(?is)\\G(?:</?(html|body|mbp:[a-z]+|guide|reference)\\b[^>]*>|<\\?xml[^>]*>|<!DOCTYPE[^>]*>)"};
};
const StripPatterns& strip_patterns() {
    static const StripPatterns p;
    return p;
}

// Copies the text between matches: last is the end of the previous match, pos the place where the
// next search begins. They differ after an unclosed block is skipped, whose opening tag then stays
// in the output.
std::string remove_strip_matches(std::string_view text) {
    const auto& p = strip_patterns();
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0, last = 0;
    bool blocks_dead = false;
    while (pos <= text.size()) {
        auto start = p.opening.find(text, pos);
        if (!start) break;
        const std::size_t at = start->start();
        // Setting bit 0x20 lowers ASCII letters and leaves the slash, question mark and
        // exclamation mark unchanged. After an h, the next letter tells head, which needs a
        // closer, from html, which is a single tag.
        const char c = at + 1 < text.size() ? static_cast<char>(text[at + 1] | 0x20) : '\0';
        const bool is_block = c == 'h' ? text.size() > at + 2 && (text[at + 2] | 0x20) == 'e' : c == 's';
        std::optional<RegexMatch> m;
        if (is_block) {
            if (!blocks_dead) {
                m = p.block.find(text, at);
                if (!m) blocks_dead = true;
            }
            if (!m) {
                // Moving one byte on, rather than stopping, still lets the single tags after an
                // unclosed block be removed.
                pos = at + 1;
                continue;
            }
        } else {
            m = p.tag.find(text, at);
            if (!m) break;
        }
        out.append(text.substr(last, at - last));
        last = m->end();
        pos = m->end() > at ? m->end() : at + 1;
    }
    out.append(text.substr(last));
    return out;
}

// An image alone does not count as visible text, so callers that want to keep image-only pieces
// also look for img tags.
bool has_visible_text(std::string_view markup) { return !util::trim_ws(util::html_to_text(markup)).empty(); }

std::string clean_title(std::string_view raw) { return util::collapse_whitespace(util::html_to_text(raw)); }

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
        // Tests v * 10 + d against the limit without computing it. With v at 1844674407370955161 a
        // last digit of 5 still fits, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string document_title(std::string_view doc) {
    std::string title;
    // The title element is consulted only when no heading matches.
    if (auto h = util::first_tag_match(heading_re(), doc)) title = clean_title(h->group(2).value_or(""));
    else if (auto t = util::first_tag_match(title_re(), doc)) title = clean_title(t->group(1).value_or(""));
    // Each end is trimmed on its own, so the quotes need not pair up; a title made only of quotes
    // becomes empty.
    std::size_t b = 0, e = title.size();
    while (b < e && (title[b] == '\'' || title[b] == '"')) ++b;
    while (e > b && (title[e - 1] == '\'' || title[e - 1] == '"')) --e;
    return title.substr(b, e - b);
}

std::string insert_svg_flows(std::string_view body, const std::vector<std::string>& flows) {
    return util::replace_tag_matches(svg_flow_img_re(), body, [&](const RegexMatch& m) -> std::string {
        // Flow numbers are base 32 and count from 0, so 000A picks flows[10]. A number past the
        // end, or a flow without svg markup, makes the img tag disappear.
        auto n = parse_base32(m.group(1).value_or(""));
        if (!n || *n >= flows.size()) return {};
        // An XML prolog or doctype may stand only at the start of a document, so both go before
        // the svg is placed inside the body.
        std::string svg = util::remove_tag_matches(xml_prolog_re(), flows[*n]);
        std::string_view trimmed = util::trim_ws(svg);
        if (trimmed.find("<svg") == std::string_view::npos) return {};
        return std::string(trimmed);
    });
}

std::string part_title(std::string_view part) {
    if (auto h = util::first_tag_match(heading_re(), part)) return clean_title(h->group(2).value_or(""));
    std::string title;
    util::for_each_tag_match(block_re(), part, [&](const RegexMatch& m) {
        std::string text = clean_title(m.group(2).value_or(""));
        if (text.empty()) return true;
        // The first block with text decides: if it is too long for a title, the scan still ends
        // and the part stays untitled, so a later short paragraph is not mistaken for its name.
        if (util::char_count(text) <= MAX_BLOCK_TITLE_CHARS) title = std::move(text);
        return false;
    });
    return title;
}

// One source as one or more chapters: a long one is cut at paragraph ends.
void mobi_chapter_parts(std::string_view source, std::vector<EpubChapter>& out) {
    std::vector<std::string_view> parts;
    if (util::char_count(util::html_to_text(source)) <= LONG_CHAPTER_CHARS) {
        parts.push_back(source);
    } else {
        std::size_t part_start = 0, last_end = 0, count = 0;
        para_end_re().for_each_match(source, [&](const RegexMatch& m) {
            // Only the text since the previous paragraph end is converted and added. With
            // paragraphs of 15000 characters the count runs 15000, 30000, 45000, and the cut falls
            // after the third.
            count += util::char_count(util::html_to_text(source.substr(last_end, m.end() - last_end)));
            last_end = m.end();
            if (count >= PART_TARGET_CHARS) {
                parts.push_back(source.substr(part_start, m.end() - part_start));
                part_start = m.end();
                count = 0;
            }
            return true;
        });
        std::string_view rest = source.substr(part_start);
        // After a cut at the last paragraph, only closing tags or whitespace may remain; they
        // would make a blank chapter.
        if (has_visible_text(rest)) parts.push_back(rest);
    }
    for (std::string_view part : parts) out.push_back(EpubChapter{part_title(part), std::string(part)});
}

std::vector<EpubChapter> document_mode(std::string_view text, const std::vector<std::size_t>& starts,
                                       const std::vector<std::string>& flows, const ImageResolver& resolve) {
    std::vector<EpubChapter> chapters;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        std::string_view doc = text.substr(starts[i], end - starts[i]);
        // Must come before strip_mobi_markup, which removes the head block and the title element
        // with it.
        std::string title = document_title(doc);
        std::string body = strip_mobi_markup(doc);
        const bool keep = has_visible_text(body) || body.find("<img") != std::string::npos ||
                          body.find("kindle:embed") != std::string::npos || body.find("<svg") != std::string::npos;
        if (!keep) continue;
        // The svg flows go in first, since the next step erases the kindle:flow references by
        // which they are found.
        body = insert_svg_flows(body, flows);
        body = kindle_flow_re().replace_all_with(body, [](const RegexMatch&) { return std::string(); });
        body = rewrite_mobi_images(body, resolve);
        chapters.push_back(EpubChapter{std::move(title), std::move(body)});
    }
    return chapters;
}

std::vector<EpubChapter> page_mode(std::string_view text, const ImageResolver& resolve) {
    // Breaks become markers before stripping, which would otherwise remove them with the other mbp
    // tags. The marker is an HTML comment, which the strip patterns do not match.
    std::string body = mbp_pagebreak_re().replace_all_with(text, [](const RegexMatch&) {
        return std::string(PAGEBREAK_MARKER);
    });
    body = strip_mobi_markup(body);
    body = rewrite_mobi_images(body, resolve);

    // These views point into body, so body must stay unchanged until mobi_chapter_parts has copied
    // them.
    std::vector<std::string_view> sources;
    std::string_view rest = body;
    for (;;) {
        const std::size_t at = rest.find(PAGEBREAK_MARKER);
        std::string_view piece = rest.substr(0, at);
        if (has_visible_text(piece) || piece.find("<img") != std::string_view::npos) sources.push_back(piece);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + PAGEBREAK_MARKER.size());
    }
    // One usable page or none means the breaks do not divide the book, so the whole body is cut
    // again, this time from each heading to the next.
    if (sources.size() < 2) {
        sources.clear();
        std::vector<std::size_t> heads;
        util::for_each_tag_match(heading_re(), body, [&](const RegexMatch& m) {
            heads.push_back(m.start());
            return true;
        });
        std::string_view all = body;
        if (heads.size() >= 2) {
            std::string_view lead = all.substr(0, heads.front());
            if (has_visible_text(lead)) sources.push_back(lead);
            for (std::size_t i = 0; i < heads.size(); ++i) {
                const std::size_t end = i + 1 < heads.size() ? heads[i + 1] : all.size();
                sources.push_back(all.substr(heads[i], end - heads[i]));
            }
        } else {
            // With fewer than two headings the body goes on whole, even if it is empty.
            sources.push_back(all);
        }
    }
    std::vector<EpubChapter> chapters;
    for (std::string_view source : sources) mobi_chapter_parts(source, chapters);
    return chapters;
}

}  // namespace

std::optional<std::uint64_t> parse_base32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : digits) {
        std::uint64_t d;
        if (ch >= '0' && ch <= '9') d = static_cast<std::uint64_t>(ch - '0');
        else if (ch >= 'A' && ch <= 'V') d = static_cast<std::uint64_t>(ch - 'A' + 10);
        else if (ch >= 'a' && ch <= 'v') d = static_cast<std::uint64_t>(ch - 'a' + 10);
        else return std::nullopt;
        // Each digit adds five bits, so a value that already uses the top five would lose them in
        // the shift. Within range, 001A gives 1 * 32 + 10 = 42.
        if (v > (UINT64_MAX >> 5)) return std::nullopt;
        v = (v << 5) | d;
    }
    return v;
}

std::string strip_mobi_markup(std::string_view markup) {
    std::string out = remove_strip_matches(markup);
    return amzn_attr_re().replace_all_with(out, [](const RegexMatch&) { return std::string(); });
}

// The two reference forms count in different bases: recindex="00010" asks for image 10,
// kindle:embed:0010 for image 32. The first form replaces the whole tag and drops its other
// attributes; the second replaces only the reference and keeps the markup around it.
std::string rewrite_mobi_images(std::string_view markup, const ImageResolver& resolve) {
    std::string out = util::replace_tag_matches(recindex_img_re(), markup, [&](const RegexMatch& m) -> std::string {
        auto index = parse_decimal(m.group(1).value_or(""));
        if (!index) return {};
        auto name = resolve(*index);
        if (!name) return {};
        return fmt::format("<img src=\"img/{}\" alt=\"\"/>", *name);
    });
    return kindle_embed_re().replace_all_with(out, [&](const RegexMatch& m) -> std::string {
        auto index = parse_base32(m.group(1).value_or(""));
        if (!index) return {};
        auto name = resolve(*index);
        if (!name) return {};
        return "img/" + *name;
    });
}

std::vector<EpubChapter> build_mobi_chapters(std::string_view text, const std::vector<std::string>& flows,
                                             const ImageResolver& resolve) {
    std::vector<std::size_t> starts;
    html_open_re().for_each_match(text, [&](const RegexMatch& m) {
        starts.push_back(m.start());
        return true;
    });
    // A single html start also takes the page path, where flows are not used.
    if (starts.size() >= 2) return document_mode(text, starts, flows, resolve);
    return page_mode(text, resolve);
}

}  // namespace orvel::formats
