#pragma once
#include <string>
#include <string_view>

#include "protocol/content.h"
#include "shell/assets.h"

namespace orvel::shell {

// Answers a request for the interface's own files: the file of that path, or the interface's
// page for any path that names no file (the interface routes inside itself).
protocol::ContentResponse serve_ui_file(const FrontEndAssets& assets, std::string_view path);

}  // namespace orvel::shell
