#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/html_tree.h"
#include "web/page_metadata.h"
#include "web/page_url.h"

// Finds the block of a web page that holds its article and writes it out as a small XHTML
// fragment with a fixed set of tags, its pictures replaced by numbered placeholders.
namespace orvel::web {

struct ReadableArticle {
    std::string content;              // XHTML fragment; picture n reads <img src="__IMGn__" alt="..."/>
    std::vector<std::string> images;  // absolute http(s) addresses, entry n for placeholder n
    std::string text;                 // the plain text of content, white space collapsed
    PageMetadata meta;
};

// Pure and deterministic; never fails (a page without content gives empty content and text).
ReadableArticle extract_readable(std::string_view html, const util::Url& base);

// The page with every script, style, template, iframe, svg, canvas, object, select and
// textarea block (up to its closing tag) replaced by one space.
std::string strip_blocks(std::string_view html);

// Boilerplate or hidden: neither scored nor written.
bool is_skipped_node(const HtmlTree& tree, NodeIndex node, const TreeMeasures& measures);
// The paragraph-like nodes with no skipped node on their way up to the root, in document order.
std::vector<NodeIndex> candidate_paragraphs(const HtmlTree& tree, const TreeMeasures& measures);
// Whether a heading repeats the page title.
bool same_heading(const std::optional<std::string>& title, std::string_view heading);
// The address a link keeps: none for empty and "#..." values, mailto links as written, else resolved.
std::optional<std::string> resolve_link_href(const util::Url& base, std::string_view href);

}  // namespace orvel::web
