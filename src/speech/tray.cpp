#include "speech/tray.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/data_dirs.h"
#include "app/events.h"
#include "app/i18n.h"
#include "speech/commands.h"

namespace orvel::speech {

namespace {

// Two locks: the tray lock may be held while the state lock is taken, never the reverse, and
// nothing holds the tray lock while it waits for the main thread (every icon call is made on it).
std::mutex g_state_mu;
ReadAloudTrayState g_state;

std::mutex g_tray_mu;
std::shared_ptr<app::TrayIcon> g_icon;  // built the first time the window is hidden, then kept

ReadAloudTrayState read_state() {
    std::lock_guard lock(g_state_mu);
    return g_state;
}

void set_tray_mode(bool on) {
    std::lock_guard lock(g_state_mu);
    g_state.tray_mode = on;
}

void post_refresh() {
    auto post = app::shell_hooks().post_to_main;
    if (post) post(refresh_tray_menu);
    else refresh_tray_menu();
}

}  // namespace

app::CommandResult audio_set_playing(core::Core&, const app::Args& args) {
    bool playing = args.boolean("playing");
    bool background = args.boolean("background");
    std::string title = args.text("title");
    bool tray_mode = false;
    {
        std::lock_guard lock(g_state_mu);
        g_state.playing = playing;
        g_state.background = background;
        g_state.title = std::move(title);
        tray_mode = g_state.tray_mode;
    }
    // The icon is touched only from the main loop, after this command has answered.
    if (tray_mode) post_refresh();
    return nullptr;
}

std::vector<app::TrayMenuItem> build_tray_menu() {
    bool playing = read_state().playing;
    return {
        {"orvel-toggle", app::translate(playing ? "tray.pause" : "tray.play")},
        {"orvel-next", app::translate("tray.next")},
        {"", ""},
        {"orvel-show", app::translate("tray.show")},
        {"orvel-quit", app::translate("tray.quit")},
    };
}

std::string tray_tooltip_text() {
    std::string title = read_state().title;
    std::string text = app::k_product_name;
    if (!title.empty()) text += " \u2014 " + title;
    return text;
}

void refresh_tray_menu() {
    std::lock_guard lock(g_tray_mu);
    if (!g_icon) return;
    g_icon->set_menu(build_tray_menu());
    g_icon->set_tooltip(tray_tooltip_text());
}

bool handle_main_window_event(app::MainWindowEvent event) {
    if (event != app::MainWindowEvent::close_requested) return false;
    ReadAloudTrayState s = read_state();
    if (!s.playing || !s.background) return false;

    auto hooks = app::shell_hooks();
    if (hooks.hide_main_window) hooks.hide_main_window();
    set_tray_mode(true);

    std::unique_lock lock(g_tray_mu);
    if (!g_icon) {
        // A failed build leaves the slot empty; the next hide tries again.
        if (hooks.create_tray_icon)
            g_icon = hooks.create_tray_icon({std::string(k_tray_icon_id), build_tray_menu(), tray_tooltip_text(),
                                             handle_tray_menu_event});
        return true;
    }
    g_icon->set_visible(true);
    lock.unlock();
    refresh_tray_menu();
    return true;
}

void show_main_window() {
    auto hooks = app::shell_hooks();
    if (hooks.main_window_exists && hooks.main_window_exists() && hooks.bring_main_window_forward)
        hooks.bring_main_window_forward();
    set_tray_mode(false);
    std::lock_guard lock(g_tray_mu);
    if (g_icon) g_icon->set_visible(false);
}

void handle_tray_menu_event(const std::string& item_id) {
    if (item_id == "orvel-toggle") emit_audio_control("toggle");
    else if (item_id == "orvel-next") emit_audio_control("next");
    else if (item_id == "orvel-show") show_main_window();
    else if (item_id == "orvel-quit") {
        if (auto quit = app::shell_hooks().quit_app) quit();
    }
}

void emit_audio_control(std::string_view command) {
    app::emit(k_audio_control_event, nlohmann::json(std::string(command)));
}

void register_main_window_handler() {
    auto install = app::shell_hooks().set_main_window_event_handler;
    if (install) install(handle_main_window_event);
    // The locale command may run on any thread; the refresh itself runs on the main thread.
    app::update_shell_hooks([](app::ShellHooks& h) { h.refresh_tray_menu = post_refresh; });
}

ReadAloudTrayState tray_state_for_tests() { return read_state(); }

void reset_tray_for_tests() {
    std::lock_guard tray(g_tray_mu);
    g_icon.reset();
    std::lock_guard state(g_state_mu);
    g_state = {};
}

}  // namespace orvel::speech
