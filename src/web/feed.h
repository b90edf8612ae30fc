#pragma once
// Feeds: RSS 2.0, RSS 1.0 (RDF), Atom and JSON Feed documents read into one model, OPDS
// catalogues recognised, and the feed links of HTML pages found. Pure functions of their
// input: no files, settings, database or network, and they never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/url.h"

namespace orvel::web {

struct FeedFile {
    std::string url;
    std::string mime;   // as the feed gives it, empty when it gives none
    std::string label;  // "EPUB", "PDF", "CBZ", ...
};

struct FeedItem {
    std::string id;  // never empty after finish_feed_item
    std::string title;
    std::vector<FeedFile> files;  // no two with the same url
    std::optional<std::string> link;
    std::optional<std::string> date;  // as the feed writes it, trimmed
    std::optional<std::string> summary;
    std::optional<std::string> image;
    std::optional<std::string> author;
    bool saved = false;
};

struct ParsedFeed {
    std::string title;
    std::vector<FeedItem> items;
    std::optional<std::string> link;
    std::optional<std::string> description;
};

struct DiscoveredFeed {
    std::string title;
    std::string url;
    std::string kind;  // "rss", "atom" or "json"
};

struct FeedDocument {
    enum class Kind { Feed, Opds, Html, NotFeed };
    Kind kind = Kind::NotFeed;
    ParsedFeed feed;                    // Feed
    std::vector<DiscoveredFeed> feeds;  // Html
};

// What a fetched document is. `content_type` is the response's header (empty when absent),
// `base` the final address after redirects.
FeedDocument parse_feed(std::string_view body, std::string_view content_type, const util::Url& base);

// An RSS, RDF or Atom document, read in one pass over its tokens.
ParsedFeed parse_xml_feed(std::string_view text, const util::Url& base);

// Completes an entry: summary, image, title and id fallbacks.
void finish_feed_item(FeedItem& item, std::string_view summary_source, std::string_view content_source,
                      const util::Url& base);

// Files one link of an entry as a book file, its image or its web page. A caller filing many
// links of one entry passes one set of its file addresses for all of them.
void add_entry_link(FeedItem& item, const util::Url& base, std::string_view href, std::string_view rel,
                    std::string_view type, std::unordered_set<std::string>* file_urls = nullptr);

// The feeds an HTML page announces in its head.
std::vector<DiscoveredFeed> discover_feed_links(std::string_view html, const util::Url& base);

}  // namespace orvel::web
