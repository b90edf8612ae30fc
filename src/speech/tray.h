#pragma once
// Read-aloud while the main window is closed: the player's reported state, the close handling
// that hides the window into a tray icon, and the icon's menu. The icon itself is the shell's
// (app/shell_hooks.h); everything here runs without a display.
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_hooks.h"

namespace orvel::speech {

struct ReadAloudTrayState {
    bool playing = false;     // playing or loading
    bool background = false;  // the user allows playback with the window closed
    std::string title;        // the book being read
    bool tray_mode = false;   // the window is hidden and the icon stands in for it
};

inline constexpr std::string_view k_tray_icon_id = "orvel-audio";
inline constexpr std::string_view k_audio_control_event = "audio://control";

// Toggle, next, separator, show, quit, labelled in the back end's locale.
std::vector<app::TrayMenuItem> build_tray_menu();
// "Orvel Reader — {title}", or "Orvel Reader" without a title.
std::string tray_tooltip_text();
// Rebuilds the icon's menu and tooltip when there is an icon. Main thread.
void refresh_tray_menu();

// The main window's event handler: a close request while read-aloud plays in the background
// hides the window into the tray icon instead. Main thread.
bool handle_main_window_event(app::MainWindowEvent event);
// Brings the main window back and hides the icon. Main thread.
void show_main_window();
// A choice in the icon's menu, by item id. Main thread.
void handle_tray_menu_event(const std::string& item_id);
// Sends `audio://control` with "toggle" or "next" to the interface.
void emit_audio_control(std::string_view command);

// The setup step's entry: installs the window handler and the tray's refresh hook.
void register_main_window_handler();

// Tests: the state as it is now, and a fresh start (state cleared, icon slot emptied).
ReadAloudTrayState tray_state_for_tests();
void reset_tray_for_tests();

}  // namespace orvel::speech
