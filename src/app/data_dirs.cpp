/*
 * Chooses the folders for data, cache and the web view's profile: beside the executable if a
 * marker file lies there, otherwise under the per-user known folders. Each "_for" function takes
 * the executable's path, and its plain twin passes the running program's. data_dirs_for alone
 * changes state: it sets or clears g_webview_profile, so webview_profile_folder has an answer only
 * after it has run.
 */
#include "app/data_dirs.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/platform.h"

namespace orvel::app {

namespace fs = std::filesystem;
using platform::KnownFolder;

namespace {

// The error_code overload makes a failed check count as "no such file" instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

fs::path known_or_dot(KnownFolder f) { return platform::known_folder(f).value_or(fs::path(".")); }

// Set once by data_dirs, before any other thread runs.
std::optional<fs::path> g_webview_profile;

}  // namespace

std::optional<PortableLayout> portable_dirs_for(const std::optional<fs::path>& exe) {
    if (!exe) return std::nullopt;
    fs::path dir = exe->parent_path();
    // A bare file name has no parent; going on would look for the markers in the working
    // directory.
    if (dir.empty()) return std::nullopt;
    if (!is_file(dir / "portable") && !is_file(dir / "portable.txt")) return std::nullopt;
    fs::path data = dir / "OrvelData";
    return PortableLayout{data, data / "cache", data / "webview"};
}

std::optional<PortableLayout> portable_dirs() { return portable_dirs_for(platform::executable_path()); }

DataDirs data_dirs_for(const std::optional<fs::path>& exe) {
    if (auto p = portable_dirs_for(exe)) {
        if (!platform::set_env("WEBVIEW2_USER_DATA_FOLDER", p->webview.string()))
            throw std::runtime_error("failed to set WEBVIEW2_USER_DATA_FOLDER");
        g_webview_profile = p->webview;
        return {p->data, p->local};
    }
    g_webview_profile.reset();
    return {known_or_dot(KnownFolder::RoamingAppData) / k_app_identifier,
            known_or_dot(KnownFolder::LocalAppData) / k_app_identifier};
}

DataDirs data_dirs() { return data_dirs_for(platform::executable_path()); }

fs::path default_library_folder_for(const std::optional<fs::path>& exe) {
    // data is OrvelData beside the executable, so its parent is the program's folder:
    // D:\Apps\OrvelData gives D:\Apps\Orvel Books.
    if (auto p = portable_dirs_for(exe); p && p->data.has_parent_path()) return p->data.parent_path() / "Orvel Books";
    if (auto d = platform::known_folder(KnownFolder::Documents)) return *d / "Orvel Books";
    if (auto h = platform::known_folder(KnownFolder::Profile)) return *h / "Orvel Books";
    return fs::path(".") / "Orvel Books";
}

fs::path default_library_folder() { return default_library_folder_for(platform::executable_path()); }

fs::path window_state_folder() { return known_or_dot(KnownFolder::RoamingAppData) / k_app_identifier; }

std::optional<fs::path> webview_profile_folder() { return g_webview_profile; }

}  // namespace orvel::app
