#pragma once
// The application context: the one record the desktop shell is built from.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capability.h"
#include "config/shell_settings.h"
#include "config/window_icon.h"
#include "shell/assets.h"

namespace orvel::config {

struct AppPackageInfo {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct AppContext {
    ShellSettings config;
    std::shared_ptr<const shell::FrontEndAssets> assets;
    std::optional<WindowIcon> default_window_icon;
    AppPackageInfo package_info;
    RuntimePermissions permissions;
    std::optional<std::vector<std::uint8_t>> app_icon;          // none
    std::optional<WindowIcon> tray_icon;                        // none: the tray makes its own
    std::optional<std::vector<std::string_view>> global_scripts;  // none: no global script object
};

// The picture the tray icon is made with: a copy of the default window icon, when there is one.
inline std::optional<WindowIcon> tray_icon_image(const AppContext& ctx) { return ctx.default_window_icon; }

// Builds the record from the program's constants and the interface's file table. A fixed
// value that fails to parse panics.
AppContext make_app_context(shell::FrontEndAssets assets);

// Runs build on a thread of its own with an 8 MiB stack and waits for it. A panic there ends
// the process with exit code 101 after a line on standard error (and the error box when a
// display is up).
AppContext run_on_context_thread(const std::function<AppContext()>& build);

// make_app_context on that thread.
AppContext build_app_context_on_thread(shell::FrontEndAssets assets);

}  // namespace orvel::config
