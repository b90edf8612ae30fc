#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace orvel::app {

// What the back end asks of the window it runs in. The desktop shell fills these in; in the
// browser bridge there is no window and they stay empty, so the commands that need them
// fail cleanly or do nothing. Each hook may be called from any thread and brings its work
// onto the window's thread itself.
struct ShellHooks {
    // Sets the main window's alpha (77 to 255; 255 is fully opaque).
    std::function<void(std::uint8_t alpha)> set_window_opacity;
    // Un-minimises, shows and focuses the main window.
    std::function<void()> bring_main_window_forward;
    // Whether the main window exists.
    std::function<bool()> main_window_exists;
    // The web view engine's version ("2.44.1").
    std::function<std::string()> webview_version;
    // Rebuilds the tray menu's labels in the current locale (the tray fills this in).
    std::function<void()> refresh_tray_menu;
};

// A copy of the hooks as they are now.
ShellHooks shell_hooks();
// Changes some hooks; whoever fills a hook sets only its own members.
void update_shell_hooks(const std::function<void(ShellHooks&)>& edit);

}  // namespace orvel::app
