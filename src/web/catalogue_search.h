#pragma once
// The public-domain catalogue search: the catalogue site's OPDS search first, the Gutendex
// JSON API when that fails and no facet filter was given. Keeps no state between calls.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/discover_page.h"

namespace orvel::core {
class Core;
}

namespace orvel::web {

inline constexpr std::uint64_t k_catalogue_page_size = 25;

// The rows of one OPDS search answer, in document order.
struct CatalogueFeed {
    std::vector<DiscoverBook> rows;
    bool has_next = false;
};
// Never fails: a text that is no feed gives no rows. `site` is the catalogue site's origin.
CatalogueFeed parse_catalogue_search_feed(std::string_view text, std::string_view site);

struct GxPerson {
    std::string name;
};
struct GxBook {
    std::uint64_t id = 0;
    std::string title;
    std::vector<GxPerson> authors;
    std::vector<std::string> summaries;
    std::vector<std::string> languages;
    std::vector<std::pair<std::string, std::string>> formats;  // media type as written, address
};
struct GxPage {
    std::uint64_t count = 0;
    std::optional<std::string> next;
    std::vector<GxBook> results;
};
// The API's answer read strictly; the error names the field or the record it expected.
std::expected<GxPage, std::string> parse_gx_page(std::string_view body);

// 0 for "EPUB", 1 for "PDF", 2 for anything else.
int catalogue_format_rank(std::string_view label);
DiscoverBook map_catalogue_book(GxBook book);

std::expected<DiscoverPage, std::string> search_catalogue_opds(std::string_view site, std::string_view query,
                                                               std::string_view filter, std::uint32_t page);
std::expected<DiscoverPage, std::string> gutendex_fetch(std::string_view api, std::string_view query,
                                                        std::uint32_t page);

// Both steps in their order, with the origins from the settings.
std::expected<DiscoverPage, std::string> catalogue_search(core::Core& core, std::string_view query,
                                                          std::string_view filter, std::uint32_t page);

}  // namespace orvel::web
