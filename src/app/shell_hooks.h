#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel::app {

// One entry of the tray icon's menu; an entry with an empty id is a separator.
struct TrayMenuItem {
    std::string id;
    std::string label;
};

// The tray icon the shell built. Used on the main thread only.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void set_menu(const std::vector<TrayMenuItem>& items) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    virtual void set_visible(bool visible) = 0;
};

struct TrayIconSpec {
    std::string id;
    std::vector<TrayMenuItem> menu;
    std::string tooltip;
    // Called on the main thread with the id of the item the user chose.
    std::function<void(const std::string& item_id)> on_menu;
};

enum class MainWindowEvent { close_requested };
// Answers true when it has dealt with the event, so the shell's own handling is skipped
// (a close request then leaves the window open).
using MainWindowEventHandler = std::function<bool(MainWindowEvent event)>;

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

    // Runs fn on the main thread without waiting for it (at once when called there).
    std::function<void(std::function<void()> fn)> post_to_main;
    // Installs the handler of the main window's events; a later call replaces it.
    std::function<void(MainWindowEventHandler handler)> set_main_window_event_handler;
    // Hides the main window; its web view keeps running.
    std::function<void()> hide_main_window;
    // Builds the tray icon, shown; null when it cannot be built. Main thread only.
    std::function<std::shared_ptr<TrayIcon>(TrayIconSpec spec)> create_tray_icon;
    // Ends the application in order, with exit code 0.
    std::function<void()> quit_app;
};

// A copy of the hooks as they are now.
ShellHooks shell_hooks();
// Changes some hooks; whoever fills a hook sets only its own members.
void update_shell_hooks(const std::function<void(ShellHooks&)>& edit);

}  // namespace orvel::app
