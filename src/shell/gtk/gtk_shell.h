#pragma once
// Internal to the desktop shell: the live main window and the pieces that act on it.
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/shell_settings.h"
#include "config/window_icon.h"
#include "shell/shell_commands.h"
#include "shell/window_state.h"

namespace orvel::shell::gtk {

// The last left-button press on the page: what the window manager needs to start a move.
struct PointerPress {
    bool valid = false;
    guint button = 1;
    double x_root = 0;
    double y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
};

struct MainWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    config::WindowSettings settings;
    PointerPress press;
    bool always_on_top = false;
    // The last size and position while neither maximised nor full screen (logical pixels).
    WindowState normal;
    guint resize_timer = 0;
    // The program is ending: a close request is no longer offered to read-aloud.
    bool quitting = false;
};

// Creates the window and its web view from the settings: no system frame, the configured
// size and minimum, the saved state put back (or centred), the default icon.
void create_main_window(MainWindow& w, WebKitWebView* view, const std::optional<config::WindowIcon>& icon);

// Resize borders for the frameless window, the press that starts a move, window events for
// the interface and file drops with their paths; saves the window state when it closes.
void install_frame(MainWindow& w);

// The script that turns presses on the interface's drag regions into moves and double presses
// into maximise/restore.
std::string drag_region_script();

// The shell commands of the window and the web view.
void add_window_handlers(ShellHandlers& h, MainWindow& w);
// File dialogs, the system's opener, global shortcuts and the shell's version.
void add_system_handlers(ShellHandlers& h, MainWindow& w);

// Runs fn on the main thread, where every GTK and WebKit call must happen.
void post_to_main(std::function<void()> fn);

// The tray icon and the window's close request handed to read-aloud (shell hooks).
void install_tray_hooks(MainWindow& w);
// Ends the program in order: the window closes (saving its state) whatever read-aloud is doing.
void close_for_exit(MainWindow& w);

// The icon as a GDK picture (a copy of the pixels); nullptr for an empty one.
GdkPixbuf* icon_pixbuf(const config::WindowIcon& icon);

}  // namespace orvel::shell::gtk
