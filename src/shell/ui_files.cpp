#include "shell/ui_files.h"

#include <array>
#include <utility>

namespace orvel::shell {

namespace {

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [ext, type] : types)
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}

}  // namespace

protocol::ContentResponse serve_ui_file(const FrontEndAssets& assets, std::string_view path) {
    std::string key(path.empty() || path == "/" ? "/index.html" : path);
    if (key.front() != '/') key.insert(key.begin(), '/');
    auto body = asset_get(assets, key);
    if (!body) {
        key = "/index.html";
        body = asset_get(assets, key);
    }
    protocol::ContentResponse r;
    if (!body) {
        r.status = 404;
        r.headers.emplace_back("Content-Type", "text/plain");
        r.body = "not found";
        return r;
    }
    r.headers.emplace_back("Content-Type", std::string(content_type_for(key)));
    if (key.rfind("/assets/", 0) == 0) r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    else r.headers.emplace_back("Cache-Control", "no-cache");
    r.body = std::move(*body);
    return r;
}

}  // namespace orvel::shell
