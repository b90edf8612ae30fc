#pragma once
// The wiki's rendered pages made into chapters of a locally built book: the work header and
// licence boxes cut out, the article extracted, the work's subpages found.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::web {

inline constexpr std::size_t MAX_SUBPAGES = 300;

// The position just after the div that opens at or after `pos`, or nothing when it never closes.
std::optional<std::size_t> find_div_end(std::string_view html, std::size_t pos);

// Cuts the licence boxes, and a section that holds little more than such a box.
std::string remove_licence_boxes(std::string_view html);

// Characters that are not white space, outside style blocks and tags.
std::size_t visible_length(std::string_view html);

// The work's subpages linked from its page ("./Title/Part"), in "_" form, each once.
std::vector<std::string> subpage_links(std::string_view html, std::string_view title);

// The first author link of a page ("저자: <a>Name</a>").
std::optional<std::string> wiki_page_author(std::string_view html);

// The chapter body of a page: header and licence boxes cut, the article extracted against
// "{wiki origin}/wiki/{title}", no images.
std::string clean_wiki_page(std::string_view html, std::string_view title, std::string_view wiki_origin);

}  // namespace orvel::web
