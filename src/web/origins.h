#pragma once
// Where the online services of book discovery live. Each origin is a setting, so tests and
// mirrors can point a service elsewhere; anything that is not an http(s) address falls back to
// the real service.
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::web {

inline constexpr std::string_view k_wiki_origin_key = "wiki_origin";
inline constexpr std::string_view k_wiki_export_origin_key = "wiki_export_origin";
inline constexpr std::string_view k_catalogue_site_origin_key = "catalogue_site_origin";
inline constexpr std::string_view k_catalogue_api_origin_key = "catalogue_api_origin";

inline constexpr std::string_view k_default_wiki_origin = "https://ko.wikisource.org";
inline constexpr std::string_view k_default_wiki_export_origin = "https://ws-export.wmcloud.org";
inline constexpr std::string_view k_default_catalogue_site_origin = "https://www.gutenberg.org";
inline constexpr std::string_view k_default_catalogue_api_origin = "https://gutendex.com";

// The setting's text, trimmed and without trailing "/", or the fallback when it is missing or
// not an http(s) address.
std::string origin_setting(core::Core& core, std::string_view key, std::string_view fallback);

std::string wiki_origin(core::Core& core);
std::string wiki_export_origin(core::Core& core);
std::string catalogue_site_origin(core::Core& core);
std::string catalogue_api_origin(core::Core& core);

// Whether the address lies on the export service's origin: same scheme, host and port (a
// default port counts as written). False for anything that does not parse.
bool is_export_url(std::string_view url, std::string_view export_origin);

}  // namespace orvel::web
