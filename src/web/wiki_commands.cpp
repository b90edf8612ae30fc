/*
 * Answers the Wikisource search command: checks the arguments, runs the search against the two
 * configured origins and returns the page of results as ready JSON text. A failed search leaves as
 * Failure with the search's own text.
 */
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "util/failure.h"
#include "web/commands.h"
#include "web/origins.h"
#include "web/wiki_search.h"

namespace orvel::web {

app::CommandResult wikisource_search(core::Core& core, const app::Args& args) {
    const std::string query = args.text("query");
    // The screen's facets may send anything here; only a text filters.
    const nlohmann::json& f = args.value("filter");
    const std::string filter = f.is_string() ? f.get<std::string>() : std::string();
    const std::uint64_t page = args.u64("page");
    // Tested before the narrowing cast, which would wrap: 4294967296 would turn into page 0.
    if (page > std::numeric_limits<std::uint32_t>::max())
        args.fail("page", fmt::format("invalid value: integer `{}`, expected u32", page));
    auto result = search_wiki(wiki_origin(core), wiki_export_origin(core), query, filter,
                              static_cast<std::uint32_t>(page));
    if (!result) throw Failure(result.error());
    const std::string text = write_discover_page(std::move(*result));
    return app::json_text_answer(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace orvel::web
