#pragma once
// One page of online search results, the answer of both book searches of the Discover screen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::web {

struct DiscoverFormat {
    std::string label;  // "EPUB", "PDF", "TXT"
    std::string url;    // handed to download_book
    std::string mime;
};

struct DiscoverBook {
    std::string id;  // stable across pages: the interface merges pages by it
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> cover_url;
    std::optional<std::string> summary;
    std::optional<std::string> language;
    std::vector<DiscoverFormat> formats;
    std::string source;
};

struct DiscoverPage {
    std::uint64_t count = 0;  // matches of the whole query
    bool has_next = false;
    std::vector<DiscoverBook> results;
};

// The page as one compact JSON object; every key always written, in a fixed order, absent
// texts as null, so equal pages give equal texts.
std::string write_discover_page(DiscoverPage page);

}  // namespace orvel::web
