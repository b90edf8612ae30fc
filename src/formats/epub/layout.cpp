/*
 * Works out how a book is to be displayed: fixed pages or reflowing text, reading direction,
 * spreads and vertical writing. The package document's own declarations are applied first, from
 * its token list. detect_layout then probes the archive for what they left open, so it needs the
 * manifest and the chapter paths to be filled in already. Both write their findings into the same
 * EpubPackage, and a book already known to be fixed skips some of the probing. Entries that cannot
 * be read count as no evidence, not as errors.
 */
#include "formats/epub/layout.h"

#include "util/unicode.h"

namespace orvel::formats {

namespace {

using util::MarkupToken;

constexpr std::size_t k_max_stylesheets = 24;
constexpr std::uint64_t k_stylesheet_limit = 1'048'576;
constexpr std::size_t k_max_samples = 16;
constexpr std::size_t k_image_page_max_chars = 30;
constexpr std::size_t k_inline_style_chapters = 3;

// Expects lower-cased text. "tb-rl" is the older spelling of the same right-to-left vertical mode.
bool has_vertical_value(std::string_view s) {
    return s.find("vertical-rl") != std::string_view::npos || s.find("tb-rl") != std::string_view::npos;
}

bool is_image_page(const util::ZipArchive& archive, const std::string& path) {
    auto text = read_zip_text(archive, path);
    if (!text) return false;
    const std::string lower = util::to_lower_full(*text);
    if (lower.find("<img") == std::string::npos && lower.find("<image") == std::string::npos) return false;
    // Counts characters, not bytes, of the visible text after trimming: a page number or short
    // caption of 29 characters still passes, 30 does not.
    return util::char_count(util::trim_ws(util::html_to_text(*text))) < k_image_page_max_chars;
}

// Style blocks, then the html and body tags' own attributes, of one lower-cased chapter.
bool chapter_sets_vertical(std::string_view lower) {
    std::size_t pos = 0;
    for (;;) {
        const auto open = lower.find("<style", pos);
        if (open == std::string_view::npos) break;
        const auto gt = lower.find('>', open);
        if (gt == std::string_view::npos) break;
        const auto close = lower.find("</style", gt + 1);
        // A style block with no end tag runs to the end of the chapter; it is still judged once,
        // and the loop stops after it.
        const auto block = lower.substr(gt + 1, close == std::string_view::npos ? std::string_view::npos : close - gt - 1);
        if (declares_vertical_writing(block)) return true;
        if (close == std::string_view::npos) break;
        pos = close;
    }
    // A writing mode written on these tags applies to the whole page, so no selector has to be
    // checked as it is in a style block.
    for (std::string_view tag : {"<html", "<body"}) {
        const auto at = lower.find(tag);
        if (at == std::string_view::npos) continue;
        const auto gt = lower.find('>', at);
        const auto piece = lower.substr(at, gt == std::string_view::npos ? std::string_view::npos : gt - at);
        if (piece.find("writing-mode") != std::string_view::npos && has_vertical_value(piece)) return true;
    }
    return false;
}

}  // namespace

void read_layout_declarations(const std::vector<MarkupToken>& tokens, const ElementTexts& texts, EpubPackage& package) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.kind != MarkupToken::Kind::StartTag) continue;
        // The first language element with non-blank text wins; blank ones leave the field unset,
        // so a later one can still fill it.
        if (t.name == "language" && !t.self_closing && !package.language) {
            auto v = util::to_lower_full(util::trim_ws(texts.text(i + 1, t.name)));
            if (!v.empty()) package.language = std::move(v);
            continue;
        }
        if (t.name != "meta") continue;
        const auto content = t.attribute("content");
        if (t.self_closing && !content) continue;
        const std::string property = util::to_lower_full(t.attribute("property").value_or(""));
        const std::string name = util::to_lower_full(t.attribute("name").value_or(""));
        if (property != "rendition:layout" && property != "rendition:spread" && name != "book-type" &&
            name != "fixed-layout")
            continue;
        // A value may stand in the content attribute or, for an element with a body, between its
        // tags; the attribute takes precedence.
        std::string_view raw = content ? *content : t.self_closing ? std::string_view() : texts.text(i + 1, t.name);
        const std::string value = util::to_lower_full(util::trim_ws(raw));
        // This property assigns either way, so a later "reflowable" clears an earlier fixed flag,
        // while the two name-based forms below can only set it.
        if (property == "rendition:layout") {
            package.fixed = value == "pre-paginated";
        } else if (property == "rendition:spread") {
            if (!value.empty()) package.spread = value;
        } else if (name == "book-type") {
            if (value == "comic") package.fixed = true;
        } else if (name == "fixed-layout") {
            if (value == "true") package.fixed = true;
        }
    }
}

bool spine_is_rtl(const MarkupToken& spine) {
    auto dir = spine.attribute("page-progression-direction");
    return dir && util::iequals_ascii(*dir, "rtl");
}

// Returns the side for the first recognised token, or an empty string. For "foo
// rendition:page-spread-left" the first token matches nothing, the second loses its prefix and
// gives "left".
std::string page_spread_for(std::string_view properties) {
    std::size_t i = 0;
    while (i < properties.size()) {
        std::size_t start = i;
        while (i < properties.size()) {
            std::size_t next = i;
            if (util::is_white_space(util::decode_utf8(properties, next))) break;
            i = next;
        }
        std::string_view token = properties.substr(start, i - start);
        while (token.starts_with("rendition:")) token.remove_prefix(10);
        if (token == "page-spread-left") return "left";
        if (token == "page-spread-right") return "right";
        if (token == "page-spread-center" || token == "spread-none") return "center";
        // Steps over the white-space character that ended the token; without this the outer loop
        // would stay on it forever.
        if (i < properties.size()) util::decode_utf8(properties, i);
    }
    return "";
}

std::vector<std::string> stylesheet_paths(const Manifest& manifest) {
    std::vector<std::string> paths;
    for (const auto& id : manifest.ids) {
        if (paths.size() >= k_max_stylesheets) break;
        const auto* item = manifest.find(id);
        if (!item) continue;
        // Either sign is enough, so a sheet listed under another media type is still found by its
        // extension.
        if (item->media_type == "text/css" || util::to_lower_full(item->path).ends_with(".css")) paths.push_back(item->path);
    }
    return paths;
}

// Looks for a vertical writing mode in a rule whose selector covers the page as a whole, not just
// some element. In "p{color:red}html{writing-mode:vertical-rl}" the last "{" before the property
// is at 16 and the "}" before that at 11, so the selector is the text from 12 to 16, "html", and
// the answer is true.
bool declares_vertical_writing(std::string_view css) {
    const std::string text = util::to_lower_full(css);
    const std::string_view s = text;
    // The braces before the current occurrence, tracked in one forward pass: the last "{" and
    // the last "}" before that "{".
    std::size_t scanned = 0;
    std::size_t last_close = std::string_view::npos, open = std::string_view::npos,
                close_before_open = std::string_view::npos;
    std::size_t judged_open = std::string_view::npos;  // the selector already found not to match
    std::size_t from = 0;
    for (;;) {
        const auto at = s.find("writing-mode", from);
        if (at == std::string_view::npos) return false;
        from = at + 12;
        for (; scanned < at; ++scanned) {
            if (s[scanned] == '}') {
                last_close = scanned;
            } else if (s[scanned] == '{') {
                open = scanned;
                close_before_open = last_close;
            }
        }
        // The value has to lie within 40 bytes of the start of the property name. The loop then
        // moves the end back off UTF-8 continuation bytes so the slice does not split a character.
        std::size_t window_end = std::min(s.size(), at + 40);
        while (window_end > at && window_end < s.size() && (static_cast<unsigned char>(s[window_end]) & 0xC0) == 0x80)
            --window_end;
        if (!has_vertical_value(s.substr(at, window_end - at))) continue;
        // With no brace before it the property has no selector. A block already judged is skipped
        // too, as when a prefixed and a plain declaration stand side by side.
        if (open == std::string_view::npos || open == judged_open) continue;
        judged_open = open;
        const std::size_t sel_start = close_before_open == std::string_view::npos ? 0 : close_before_open + 1;
        const std::string_view selector = util::trim_ws(s.substr(sel_start, open - sel_start));
        std::size_t p = 0;
        // One matching part of a comma-separated selector is enough: "p, body.main" fails on "p"
        // and succeeds on "body.main".
        for (;;) {
            const auto comma = selector.find(',', p);
            const auto part = util::trim_ws(selector.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
            if (part == ":root" || part.starts_with("html") || part.starts_with("body") ||
                part.find("vrtl") != std::string_view::npos || part.find("vertical") != std::string_view::npos)
                return true;
            if (comma == std::string_view::npos) break;
            p = comma + 1;
        }
    }
}

void detect_layout(const util::ZipArchive& archive, const Manifest& manifest, EpubPackage& package) {
    if (!package.fixed) {
        if (auto options = read_zip_text(archive, "META-INF/com.apple.ibooks.display-options.xml")) {
            const auto tokens = util::markup_tokens_within(*options).value_or(std::vector<util::MarkupToken>{});
            // ElementTexts keeps a reference to the token list, so tokens has to outlive it.
            const ElementTexts texts(tokens);
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const auto& t = tokens[i];
                if (!t.is_start("option") || t.attribute("name") != "fixed-layout") continue;
                const std::string_view text = t.self_closing ? std::string_view() : texts.text(i + 1, t.name);
                if (util::iequals_ascii(util::trim_ws(text), "true")) {
                    package.fixed = true;
                    break;
                }
            }
        }
    }

    const std::size_t n_chapters = package.chapters.size();
    // Fewer than three chapters are too small a sample to call a book image-only.
    if (!package.fixed && n_chapters >= 3) {
        const std::size_t n = std::min(n_chapters, k_max_samples);
        std::size_t image_pages = 0;
        // Samples are spread evenly over the spine: with 40 chapters and 16 samples the indices
        // run 0, 2, 5 and so on up to 37.
        for (std::size_t i = 0; i < n; ++i)
            if (is_image_page(archive, package.chapters[i * n_chapters / n])) ++image_pages;
        // At least nine tenths must be image pages, in integer arithmetic: 15 of 16 samples, or
        // all 3 of 3.
        if (10 * image_pages >= 9 * n) package.fixed = package.image_only = true;
    }

    for (const auto& path : stylesheet_paths(manifest)) {
        auto bytes = util::read_zip_entry(archive, path, k_stylesheet_limit);
        if (!bytes) continue;
        if (declares_vertical_writing(util::to_valid_utf8(*bytes))) {
            package.vertical = true;
            break;
        }
    }
    // Chapters are opened for their inline styles only when the stylesheets gave no answer and the
    // book is not fixed, which keeps the extra reading small.
    if (!package.vertical && !package.fixed) {
        for (std::size_t i = 0; i < std::min(n_chapters, k_inline_style_chapters); ++i) {
            auto text = read_zip_text(archive, package.chapters[i]);
            if (!text) continue;
            if (chapter_sets_vertical(util::to_lower_full(*text))) {
                package.vertical = true;
                break;
            }
        }
    }
}

}  // namespace orvel::formats
