#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/html_tree.h"
#include "web/page_url.h"

// A page's title, site, byline, date, description, lead image and language, read from its meta
// elements, its JSON-LD blocks and a few elements. Never fails: what cannot be read is absent.
namespace orvel::web {

struct PageMetadata {
    std::optional<std::string> title;
    std::optional<std::string> site;
    std::optional<std::string> author;
    std::optional<std::string> published;
    std::optional<std::string> excerpt;
    std::optional<std::string> image;  // absolute http(s)
    std::optional<std::string> lang;
};

// raw_html: the page as received (its JSON-LD scripts are gone from the text the tree was
// built from); tree: the tree of the page without its script-like blocks.
PageMetadata extract_page_metadata(std::string_view raw_html, const HtmlTree& tree, const util::Url& base);

// The name of a JSON-LD person or organisation: a string, an object's "name", or the names
// of an array's elements joined with ", ".
std::optional<std::string> json_ld_name(const nlohmann::json& value);

// The contents of the page's application/ld+json script elements, in document order.
std::vector<std::string_view> json_ld_scripts(std::string_view html);

}  // namespace orvel::web
