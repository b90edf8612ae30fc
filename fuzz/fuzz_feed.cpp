// Feeds: a fetched document classified and read (RSS, RDF, Atom, JSON Feed, OPDS, HTML), the
// XML reader and the HTML page's feed links on their own. The first byte picks the content
// type the document is served with. Every address kept must be an http(s) URL that parses
// back to itself; every entry has an id and no two files of an entry share an address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "web/feed.h"

namespace {

using orvel::util::Url;

void check_address(const std::string& address) {
    auto parsed = Url::parse(address);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->href() != address) std::abort();
}

void check_optional(const std::optional<std::string>& address) {
    if (address) check_address(*address);
}

void check_feed(const orvel::web::ParsedFeed& feed) {
    check_optional(feed.link);
    for (const auto& item : feed.items) {
        if (item.id.empty()) std::abort();
        check_optional(item.link);
        check_optional(item.image);
        std::unordered_set<std::string_view> urls;
        for (const auto& f : item.files) {
            check_address(f.url);
            if (f.label.empty() || !urls.insert(f.url).second) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    static const Url base = *Url::parse("https://example.org/blog/feed.xml?x=1");
    static constexpr std::array<std::string_view, 6> k_types = {
        "", "application/rss+xml", "application/feed+json", "text/html; charset=utf-8",
        "application/atom+xml;profile=opds-catalog", "text/plain"};
    if (size == 0) return 0;
    const std::string_view type = k_types[data[0] % k_types.size()];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const web::FeedDocument doc = web::parse_feed(text, type, base);
    if (doc.kind == web::FeedDocument::Kind::Feed) check_feed(doc.feed);
    for (const auto& f : doc.feeds) check_address(f.url);

    check_feed(web::parse_xml_feed(text, base));
    for (const auto& f : web::discover_feed_links(text, base)) check_address(f.url);
    return 0;
}
