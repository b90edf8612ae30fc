#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "protocol/content.h"
#include "shell/assets.h"

namespace orvel::config {
struct AppContext;
}

namespace orvel::shell {

// The table key a request path names: trailing "/" and leading "/" dropped, percent escapes
// decoded, "" meaning the page; then "<path>.html" and "<path>/index.html" are tried, and a
// path that names no file falls back to the page (the interface routes inside itself).
// Keys keep the table's leading "/".
std::optional<std::string> resolve_ui_key(const FrontEndAssets& assets, std::string_view path);

// Answers a request for the interface's own files. An HTML document carries the content
// security policy with the scripts' hashes as its "Content-Security-Policy" header.
protocol::ContentResponse serve_ui_file(const config::AppContext& ctx, std::string_view path);

// The policy header of one document (its table key, "/index.html").
std::string ui_csp_header(const config::AppContext& ctx, std::string_view page_key);

}  // namespace orvel::shell
