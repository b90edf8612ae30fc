/*
 * Finds the base address of each online service and tells whether an address belongs to the export
 * service. The named functions only pair a settings key with its default; origin_setting does the
 * reading on every call and keeps nothing between calls.
 */
#include "web/origins.h"

#include "core/core.h"
#include "core/settings.h"
#include "net/http.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "web/download_url.h"

namespace orvel::web {

std::string origin_setting(core::Core& core, std::string_view key, std::string_view fallback) {
    std::optional<std::string> v;
    // A Failure from the database counts as a missing setting, so the caller still gets the
    // fallback.
    try {
        v = core.with_db([&](core::Database& db) { return core::get_setting(db, key); });
    } catch (const Failure&) {
    }
    std::string origin = v ? std::string(util::trim_ws(*v)) : std::string();
    while (origin.ends_with('/')) origin.pop_back();
    // Tested after trimming, so a blank setting or one of slashes alone also falls back.
    if (origin.empty() || !net::is_http_url(origin)) origin = std::string(fallback);
    return origin;
}

std::string wiki_origin(core::Core& core) { return origin_setting(core, k_wiki_origin_key, k_default_wiki_origin); }
std::string wiki_export_origin(core::Core& core) {
    return origin_setting(core, k_wiki_export_origin_key, k_default_wiki_export_origin);
}
std::string catalogue_site_origin(core::Core& core) {
    return origin_setting(core, k_catalogue_site_origin_key, k_default_catalogue_site_origin);
}
std::string catalogue_api_origin(core::Core& core) {
    return origin_setting(core, k_catalogue_api_origin_key, k_default_catalogue_api_origin);
}

bool is_export_url(std::string_view url, std::string_view export_origin) {
    auto a = parse_web_url(url);
    auto b = parse_web_url(export_origin);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace orvel::web
