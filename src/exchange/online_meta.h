#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

// Looking a book up in the Open Library catalogue and taking a picked work's title, author,
// description, cover and subjects.
namespace orvel::exchange {

// Settings keys holding the catalogue's and the cover service's origins; tests point them at
// a loopback server.
inline constexpr std::string_view k_catalogue_origin_key = "ol_catalogue_origin";
inline constexpr std::string_view k_cover_origin_key = "ol_cover_origin";
inline constexpr std::string_view k_default_catalogue_origin = "https://openlibrary.org";
inline constexpr std::string_view k_default_cover_origin = "https://covers.openlibrary.org";
// A cover larger than this is refused before anything is written.
inline constexpr std::uint64_t k_cover_download_limit = 10ull << 20;

struct OlOrigins {
    std::string catalogue;
    std::string cover;
};
OlOrigins ol_origins(core::Core& core);

// The search's query string: q, limit and fields, form-URL-encoded.
std::string ol_search_query(std::string_view query);
// Reads a search answer and builds the hits; nothing when the body is not a valid answer.
std::optional<nlohmann::ordered_json> ol_hits_from_body(std::string_view body, std::string_view cover_origin);
// A subject cleaned into a tag: trimmed, leading "#" removed, inner white space as one blank.
std::string clean_tag(std::string_view raw);
// The description of a work record, when it has one.
std::optional<std::string> work_description(std::string_view body);

// Limits narrowed for tests (a slow server): none means the client's own.
struct OlLimits {
    std::optional<std::chrono::milliseconds> total_timeout;
};
nlohmann::ordered_json ol_search(core::Core& core, std::string_view query, const OlLimits& limits = {});
void ol_apply(core::Core& core, const std::string& id, const nlohmann::json& pick, const OlLimits& limits = {});

}  // namespace orvel::exchange
