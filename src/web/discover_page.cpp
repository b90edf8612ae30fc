/*
 * Turns a page of search results into JSON text. The page is taken by value so that its strings
 * can be moved into the JSON, and ordered_json keeps the keys in the order of assignment.
 */
#include "web/discover_page.h"

#include <nlohmann/json.hpp>

namespace orvel::web {

namespace {

using nlohmann::ordered_json;

// Moves the text out of v, so each field can be passed only once.
ordered_json optional_text(std::optional<std::string>& v) {
    return v ? ordered_json(std::move(*v)) : ordered_json(nullptr);
}

}  // namespace

std::string write_discover_page(DiscoverPage page) {
    ordered_json results = ordered_json::array();
    for (auto& b : page.results) {
        ordered_json formats = ordered_json::array();
        for (auto& f : b.formats)
            formats.push_back(ordered_json{{"label", std::move(f.label)}, {"url", std::move(f.url)},
                                           {"mime", std::move(f.mime)}});
        ordered_json row;
        row["id"] = std::move(b.id);
        row["title"] = std::move(b.title);
        row["author"] = optional_text(b.author);
        row["coverUrl"] = optional_text(b.cover_url);
        row["summary"] = optional_text(b.summary);
        row["language"] = optional_text(b.language);
        row["formats"] = std::move(formats);
        row["source"] = std::move(b.source);
        results.push_back(std::move(row));
    }
    ordered_json out;
    out["count"] = page.count;
    out["hasNext"] = page.has_next;
    out["results"] = std::move(results);
    // An indent of -1 gives a single line; the replace handler substitutes U+FFFD for invalid
    // UTF-8, where the default handler would throw.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace orvel::web
