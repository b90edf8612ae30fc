/*
 * Turns an HTML file into a conversion record. convert_html_book reads and decodes the file, takes
 * title and author from the whole document, then narrows to the body, strips script-like blocks,
 * picks the headings to cut at and renders the pieces as XHTML. Heading positions are byte offsets
 * into one particular string, so the string searched for headings must be the very one that is
 * cut. Missing metadata is passed along as absent, not as empty text, which is what lets one title
 * source give way to the next.
 */
#include "formats/html/html_book.h"

#include <fmt/format.h>

#include "formats/convert/convert.h"
#include "formats/decode.h"
#include "util/markup.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/xhtml.h"

namespace orvel::formats {
namespace fs = std::filesystem;
namespace {

// Case folding and dot-matches-newline are set inside the pattern text itself, so the options stay
// at their defaults.
util::RegexOptions opts() { return util::RegexOptions{}; }

using util::TagMiss;
using util::TagPattern;

// The tag patterns run through the tag scanner (util/tag_scan.h): a page full of openings that
// never close costs one pass, not one pass per opening.
const TagPattern& body_re() {
    // The greedy middle runs to the last closing body tag, so the text "</body>" inside a script
    // does not end the body early. The function-local static is built on the first call, and C++
    // makes that thread-safe.
    static const TagPattern re("(?i)<body\\b", "(?is)<body\\b[^>]*>(.*)</body\\s*>", TagMiss::none_later);
    return re;
}
const TagPattern& strip_blocks_re() {
    // The lazy middle stops at the nearest closing tag; a greedy one would also swallow the
    // readable text between two scripts.
    static const TagPattern re("(?i)<(script|style|noscript|template)\\b",
                               "(?is)<(script|style|noscript|template)\\b.*?</(script|style|noscript|template)\\s*>",
                               TagMiss::none_later);
    return re;
}
const TagPattern& title_re() {
    static const TagPattern re("(?i)<title", "(?is)<title[^>]*>(.*?)</title\\s*>", TagMiss::none_later);
    return re;
}
const TagPattern& meta_re() {
    static const TagPattern re("(?i)<meta\\b", "(?is)<meta\\b[^>]*>", TagMiss::none_later);
    return re;
}
const util::Regex& meta_attr_re() {
    // Group 3 is a double-quoted value and group 4 a single-quoted one, both without their quotes.
    // Unquoted values do not match.
    static const util::Regex re("(?is)\\b(name|property|content)\\s*=\\s*(\"([^\"]*)\"|'([^']*)')", opts());
    return re;
}
const TagPattern& html_lang_re() {
    // "[^>]*" keeps the search for the attribute inside the html tag, so a lang on a later element
    // is not taken. The word boundary also matches after a colon, so xml:lang counts.
    static const TagPattern re("(?i)<html\\b", "(?is)<html\\b[^>]*\\blang\\s*=\\s*[\"']([^\"']+)[\"']",
                               TagMiss::none_before_next_gt);
    return re;
}

// Turns empty text into an absent value, so that the "if (!meta.title)" steps move on to the next
// source.
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Stops at the second match, so the result is 0, 1 or 2 and not a true total.
std::size_t count_matches(const TagPattern& re, std::string_view text) {
    std::size_t n = 0;
    util::for_each_tag_match(re, text, [&](const util::RegexMatch&) {
        ++n;
        return n < 2;  // only "at least two" matters
    });
    return n;
}

// The last component without its last extension (".hidden" stays whole).
std::optional<std::string> file_stem_text(const fs::path& path) {
    std::string name = util::file_name_text(path);
    if (name.empty()) return std::nullopt;
    return std::string(util::split_extension(name).first);
}

}  // namespace

const util::TagPattern& html_h1_re() {
    static const util::TagPattern re("(?i)<h1\\b", "(?is)<h1\\b[^>]*>(.*?)</h1\\s*>", util::TagMiss::none_later);
    return re;
}
const util::TagPattern& html_h2_re() {
    static const util::TagPattern re("(?i)<h2\\b", "(?is)<h2\\b[^>]*>(.*?)</h2\\s*>", util::TagMiss::none_later);
    return re;
}

// Name and content may come in either order within a tag, so both are gathered first and paired
// once the tag's attributes are through.
std::vector<std::pair<std::string, std::string>> meta_tag_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    util::for_each_tag_match(meta_re(), text, [&](const util::RegexMatch& tag) {
        std::optional<std::string> key, content;
        meta_attr_re().for_each_match(tag.str(), [&](const util::RegexMatch& a) {
            std::string_view raw = a.group(3) ? *a.group(3) : a.group(4).value_or("");
            std::string value = util::decode_entities(raw);
            // Both name and property set the key, so the later of the two wins in a tag that has
            // both. Keys are lower-cased because find_meta_value compares them exactly with
            // lower-case words.
            if (util::ascii_lower(*a.group(1)) == "content") content = std::move(value);
            else key = util::ascii_lower(value);
            return true;
        });
        // A tag such as <meta charset="utf-8"> has neither part and adds nothing.
        if (key && content) pairs.emplace_back(std::move(*key), std::move(*content));
        return true;
    });
    return pairs;
}

// Document order decides, not the order of the keys: with a "title" tag ahead of an "og:title"
// tag, "title" is taken. An empty first hit ends the search too.
std::optional<std::string> find_meta_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::string_view k1, std::string_view k2, std::string_view k3) {
    for (const auto& [key, content] : pairs) {
        if (key != k1 && key != k2 && key != k3) continue;
        return non_empty(util::collapse_whitespace(content));
    }
    return std::nullopt;
}

HtmlMetadata read_html_metadata(std::string_view text, const fs::path& path) {
    auto pairs = meta_tag_pairs(text);
    HtmlMetadata meta;
    meta.title = find_meta_value(pairs, "og:title", "dc.title", "title");
    // A title element holding nothing but white space leaves the title absent, so the first h1 is
    // tried next.
    if (!meta.title)
        if (auto m = util::first_tag_match(title_re(), text))
            meta.title = non_empty(util::collapse_whitespace(
                util::decode_entities(util::html_to_text(m->group(1).value_or("")))));
    if (!meta.title)
        if (auto m = util::first_tag_match(html_h1_re(), text))
            meta.title = non_empty(util::collapse_whitespace(util::html_to_text(m->group(1).value_or(""))));
    if (!meta.title) meta.title = file_stem_text(path);
    meta.author = find_meta_value(pairs, "author", "dc.creator", "article:author");
    return meta;
}

// Matches come in document order, so the starts ascend, as the cutting code expects. A heading
// without text is kept with an empty title and still marks a cut.
std::vector<HtmlHeading> find_html_headings(std::string_view html, const util::TagPattern& heading) {
    std::vector<HtmlHeading> heads;
    util::for_each_tag_match(heading, html, [&](const util::RegexMatch& m) {
        heads.push_back({m.start(), util::collapse_whitespace(util::html_to_text(m.group(1).value_or("")))});
        return true;
    });
    return heads;
}

namespace {
// Needs at least one heading, since it reads heads.front(); both callers return before this when
// there is none. Judging by plain text keeps white space and bare wrapper tags from becoming a
// chapter of their own.
bool has_lead_in(std::string_view html, const std::vector<HtmlHeading>& heads) {
    return !util::trim_ws(util::html_to_text(html.substr(0, heads.front().start))).empty();
}
}  // namespace

std::vector<EpubChapter> html_chapters_as_xhtml(std::string_view html, const std::vector<HtmlHeading>& heads,
                                                const std::string& title) {
    std::vector<EpubChapter> chapters;
    if (heads.empty()) {
        chapters.push_back(EpubChapter{title, util::html_fragment_to_xhtml(html)});
        return chapters;
    }
    std::vector<std::size_t> cuts;
    cuts.reserve(heads.size());
    for (const auto& h : heads) cuts.push_back(h.start);
    // A cut can fall inside a wrapper such as a div that opened earlier, so the converter does the
    // cutting instead of slicing the string here. Cuts at 120 and 900 give three parts: 0 to 120,
    // 120 to 900, and 900 to the end.
    auto parts = util::html_fragment_to_xhtml_parts(html, cuts);
    if (has_lead_in(html, heads)) chapters.push_back(EpubChapter{"", std::move(parts[0])});
    // parts[0] is the text before the first heading, so heading i owns parts[i + 1], whether or
    // not the lead-in was kept.
    for (std::size_t i = 0; i < heads.size(); ++i) chapters.push_back(EpubChapter{heads[i].title, std::move(parts[i + 1])});
    return chapters;
}

std::vector<EpubChapter> split_html_chapters(std::string_view html, const util::TagPattern& heading) {
    auto heads = find_html_headings(html, heading);
    std::vector<EpubChapter> chapters;
    if (heads.empty()) return chapters;
    std::string_view lead = html.substr(0, heads.front().start);
    if (has_lead_in(html, heads)) chapters.push_back(EpubChapter{"", std::string(lead)});
    for (std::size_t i = 0; i < heads.size(); ++i) {
        // A chapter ends where the next heading starts, the last one at the end of the text:
        // starts 100 and 450 in 900 bytes give 100 to 450 and 450 to 900.
        std::size_t end = i + 1 < heads.size() ? heads[i + 1].start : html.size();
        chapters.push_back(EpubChapter{std::move(heads[i].title),
                                       std::string(html.substr(heads[i].start, end - heads[i].start))});
    }
    return chapters;
}

std::expected<EpubContent, std::string> convert_html_book(const fs::path& path) {
    auto bytes = read_book_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string text = decode_markup_bytes(*bytes);

    HtmlMetadata meta = read_html_metadata(text, path);
    // Without a matched body element the whole document is used. The view points into text, which
    // therefore has to stay alive until the stripped copy is made.
    std::string_view body = text;
    if (auto m = util::first_tag_match(body_re(), text)) body = m->group(1).value_or("");
    const std::string clean = util::remove_tag_matches(strip_blocks_re(), body);
    const fs::path base = book_base_folder(path);

    EpubContent content;
    std::vector<HtmlHeading> heads;
    // Counts characters of plain text, not bytes of markup, so heavy tagging does not make a short
    // page look long.
    if (util::char_count(util::html_to_text(clean)) > CHAPTER_SPLIT_MIN_CHARS) {
        // A level is used for cutting when it occurs at least twice. One h1 and eight h2 cut at
        // the h2s, with the h1 left in the untitled lead-in; when neither level repeats, heads
        // stays empty and the book is one chapter.
        if (count_matches(html_h1_re(), clean) >= 2) heads = find_html_headings(clean, html_h1_re());
        else if (count_matches(html_h2_re(), clean) >= 2) heads = find_html_headings(clean, html_h2_re());
    }
    content.chapters = html_chapters_as_xhtml(clean, heads, meta.title.value_or(""));
    // One image list is passed for the whole book, so the pictures of successive chapters gather
    // in content.images.
    for (auto& ch : content.chapters) ch.html = embed_local_images(ch.html, base, content.images);

    // Searches the full text, because the html tag lies outside the body that was cut out.
    if (auto m = util::first_tag_match(html_lang_re(), text)) content.language = std::string(m->group(1).value_or(""));
    // Moved out only now, since the chapter step above still reads meta.title.
    content.title = std::move(meta.title);
    content.author = std::move(meta.author);
    return content;
}

}  // namespace orvel::formats
