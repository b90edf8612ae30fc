/*
 * Treats an empty profile path like an absent one, and nests the cache inside the data folder.
 */
#include "shell/webview_profile.h"

namespace orvel::shell {

std::optional<WebViewFolders> webview_folders(const std::optional<std::filesystem::path>& profile) {
    if (!profile || profile->empty()) return std::nullopt;
    return WebViewFolders{*profile, *profile / "cache"};
}

}  // namespace orvel::shell
