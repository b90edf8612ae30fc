#pragma once
#include <filesystem>
#include <optional>

namespace orvel::shell {

// The folders the web view's website data manager keeps its profile in: local storage,
// IndexedDB, cookies and the like under `data`, the HTTP and resource caches under `cache`.
struct WebViewFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// Inside the profile folder chosen at start-up (portable mode); nothing means the toolkit's
// per-user defaults.
std::optional<WebViewFolders> webview_folders(const std::optional<std::filesystem::path>& profile);

}  // namespace orvel::shell
