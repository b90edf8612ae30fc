/*
 * Answers requests for the interface's files from the asset table. A request path is first
 * resolved to a table key, and that key, not the path, then decides the body, content type,
 * caching and whether a policy header is added. A path that falls back to the page is therefore
 * treated as HTML throughout.
 */
#include "shell/ui_files.h"

#include <utility>
#include <vector>

#include "config/app_context.h"
#include "config/csp.h"
#include "util/mime.h"

namespace orvel::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once, so "%2541" becomes "%41" and no further. An escape that is cut short or has a
// non-hex digit is copied as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool has_file(const FrontEndAssets& assets, std::string_view key) {
    for (const auto& e : assets.files)
        if (e.path == key) return true;
    return false;
}

}  // namespace

std::optional<std::string> resolve_ui_key(const FrontEndAssets& assets, std::string_view path) {
    // The query and fragment go before decoding, so an escaped "%3F" stays part of the name
    // instead of starting a query.
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string key = percent_decode(path);
    if (key.starts_with('/')) key.erase(0, 1);
    if (key.empty()) key = "index.html";
    // The order is the precedence. For "/docs/" the key is "docs", tried as "/docs", "/docs.html",
    // "/docs/index.html" and last "/index.html"; nothing is returned only when the table lacks
    // that page too.
    for (std::string candidate : {"/" + key, "/" + key + ".html", "/" + key + "/index.html", std::string("/index.html")})
        if (has_file(assets, candidate)) return candidate;
    return std::nullopt;
}

std::string ui_csp_header(const config::AppContext& ctx, std::string_view page_key) {
    const auto& security = ctx.config.security;
    // An empty result means no policy is configured; serve_ui_file then leaves the header out.
    if (!security.csp) return {};
    std::vector<config::CspHash> hashes;
    for (auto h : asset_csp_hashes(*ctx.assets, page_key)) hashes.push_back({h, config::CspHash::Kind::Script});
    return config::csp_header(*security.csp, hashes, !security.disable_csp_modification);
}

protocol::ContentResponse serve_ui_file(const config::AppContext& ctx, std::string_view path) {
    protocol::ContentResponse r;
    auto key = resolve_ui_key(*ctx.assets, path);
    std::optional<std::string> body = key ? asset_get(*ctx.assets, *key) : std::nullopt;
    if (!body) {
        r.status = 404;
        r.headers.emplace_back("Content-Type", "text/plain");
        r.body = "not found";
        return r;
    }
    r.headers.emplace_back("Content-Type", std::string(util::ui_content_type(*key)));
    // Browsers may keep these for 31536000 seconds (365 days) without asking again, so changed
    // content under "/assets/" needs a new file name. Everything else must be revalidated before
    // reuse, which lets a new page point to new assets.
    if (key->starts_with("/assets/")) r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    else r.headers.emplace_back("Cache-Control", "no-cache");
    if (key->ends_with(".html")) {
        if (auto csp = ui_csp_header(ctx, *key); !csp.empty()) r.headers.emplace_back("Content-Security-Policy", csp);
    }
    r.body = std::move(*body);
    return r;
}

}  // namespace orvel::shell
