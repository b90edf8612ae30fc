#pragma once
// HTML files as books: title and author from the document, the body cleaned of scripts and
// styles, long documents cut into chapters at their headings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/convert/epub_content.h"
#include "util/tag_scan.h"

namespace orvel::formats {

// A document is cut into chapters only when its plain text is longer than this.
inline constexpr std::size_t CHAPTER_SPLIT_MIN_CHARS = 20000;

struct HtmlMetadata {
    std::optional<std::string> title;
    std::optional<std::string> author;
};

// Title: a title-key meta tag, else the title element, else the first h1, else the file stem.
// Author: an author-key meta tag.
HtmlMetadata read_html_metadata(std::string_view text, const std::filesystem::path& path);

// (key, content) of every meta tag that has both, in document order; keys lower-cased.
std::vector<std::pair<std::string, std::string>> meta_tag_pairs(std::string_view text);

// The first pair with one of the keys decides: its collapsed content, absent when empty.
std::optional<std::string> find_meta_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::string_view k1, std::string_view k2, std::string_view k3);

// A match of a heading pattern: where it starts and the heading's text.
struct HtmlHeading {
    std::size_t start = 0;
    std::string title;
};
std::vector<HtmlHeading> find_html_headings(std::string_view html, const util::TagPattern& heading);

// One chapter per heading match (each beginning with its heading), plus an untitled lead-in
// when text precedes the first heading; empty without a match.
std::vector<EpubChapter> split_html_chapters(std::string_view html, const util::TagPattern& heading);

// The chapters of a clean body as XHTML: cut at the headings like split_html_chapters (no
// headings: one chapter under `title`), each chapter well-formed on its own.
std::vector<EpubChapter> html_chapters_as_xhtml(std::string_view html, const std::vector<HtmlHeading>& heads,
                                                const std::string& title);

// The heading patterns split_html_chapters is given.
const util::TagPattern& html_h1_re();
const util::TagPattern& html_h2_re();

}  // namespace orvel::formats
