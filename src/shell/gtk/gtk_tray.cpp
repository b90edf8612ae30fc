// The tray icon as a StatusNotifierItem (ayatana AppIndicator), and the main window's close
// request handed to the back end first. An indicator reports no clicks on the icon itself: its
// menu, or a middle click that stands for the menu's "orvel-show" item, is the way back.
#include <memory>
#include <string>
#include <utility>

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/log.h"
#include "app/shell_hooks.h"
#include "shell/gtk/gtk_shell.h"

namespace orvel::shell::gtk {

namespace {

constexpr const char* k_show_item = "orvel-show";

app::MainWindowEventHandler g_window_handler;  // main thread only

// The program's icon as a PNG in a folder of its own, for the indicator's icon theme path;
// answers the folder, or nothing when the program has no icon or the file cannot be written.
std::string write_icon_file(const std::string& name) {
    GList* icons = gtk_window_get_default_icon_list();
    if (!icons) return {};
    GdkPixbuf* pixbuf = GDK_PIXBUF(icons->data);
    gchar* dir = g_build_filename(g_get_user_runtime_dir(), "com.orvel.reader", "tray", nullptr);
    std::string folder = dir;
    g_free(dir);
    std::string file = folder + "/" + name + ".png";
    std::string part = file + ".part";
    GError* err = nullptr;
    bool ok = g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
              gdk_pixbuf_save(pixbuf, part.c_str(), "png", &err, nullptr) && g_rename(part.c_str(), file.c_str()) == 0;
    g_list_free(icons);
    if (!ok) {
        app::log_warn(std::string("tray icon image not written: ") + (err ? err->message : file));
        if (err) g_error_free(err);
        g_unlink(part.c_str());
        return {};
    }
    return folder;
}

class IndicatorIcon final : public app::TrayIcon {
public:
    IndicatorIcon(AppIndicator* indicator, std::function<void(const std::string&)> on_menu)
        : indicator_(indicator), on_menu_(std::move(on_menu)) {}
    ~IndicatorIcon() override {
        if (menu_) gtk_widget_destroy(menu_);
        g_object_unref(indicator_);
    }

    void set_menu(const std::vector<app::TrayMenuItem>& items) override {
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* show = nullptr;
        for (const auto& item : items) {
            if (item.id.empty()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
            auto* choice = new Choice{this, item.id};
            g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), choice,
                                  [](gpointer p, GClosure*) { delete static_cast<Choice*>(p); }, GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            if (item.id == k_show_item) show = entry;
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        if (show) app_indicator_set_secondary_activate_target(indicator_, show);
        // The old menu may be the one whose item is being chosen right now: it goes once the
        // loop is idle.
        if (GtkWidget* old = std::exchange(menu_, menu))
            g_idle_add(
                [](gpointer p) -> gboolean {
                    gtk_widget_destroy(GTK_WIDGET(p));
                    return G_SOURCE_REMOVE;
                },
                old);
    }

    void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }

    void set_visible(bool visible) override {
        app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }

private:
    struct Choice {
        IndicatorIcon* icon;
        std::string id;
    };

    static void on_activate(GtkMenuItem*, gpointer p) {
        auto* c = static_cast<Choice*>(p);
        if (c->icon->on_menu_) c->icon->on_menu_(c->id);
    }

    AppIndicator* indicator_;
    std::function<void(const std::string&)> on_menu_;
    GtkWidget* menu_ = nullptr;
};

// Puts `folder` on the default icon theme's search path unless it is there already. Without a
// StatusNotifier host the indicator falls back to a GtkStatusIcon, whose setup looks for the
// icon folder on that path with a loop that reads past the end of the list when the folder is
// missing (a crash seen on desktops without a tray host); with the folder present it stops on it.
void ensure_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool found = false;
    for (gint i = 0; i < count && !found; ++i) found = path[i] && folder == path[i];
    g_strfreev(path);
    if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

std::shared_ptr<app::TrayIcon> create_indicator(app::TrayIconSpec spec) {
    std::string folder = write_icon_file(spec.id);
    if (!folder.empty()) ensure_icon_search_path(folder);
    std::string icon_name = folder.empty() ? std::string() : spec.id;
    AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          folder.empty() ? nullptr : folder.c_str());
    if (!indicator) return nullptr;
    auto icon = std::make_shared<IndicatorIcon>(indicator, std::move(spec.on_menu));
    icon->set_menu(spec.menu);
    icon->set_tooltip(spec.tooltip);
    icon->set_visible(true);
    return icon;
}

gboolean on_close_request(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<MainWindow*>(data);
    if (w.quitting || !g_window_handler) return FALSE;
    return g_window_handler(app::MainWindowEvent::close_requested) ? TRUE : FALSE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(p);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        boxed);
}

void close_for_exit(MainWindow& w) {
    w.quitting = true;
    // The close saves the window's state and ends the loop through the window's destruction.
    if (w.window && gtk_widget_get_realized(w.window)) gtk_window_close(GTK_WINDOW(w.window));
    else gtk_main_quit();
}

void install_tray_hooks(MainWindow& w) {
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_close_request), &w);
    app::update_shell_hooks([&w](app::ShellHooks& h) {
        h.post_to_main = post_to_main;
        h.set_main_window_event_handler = [](app::MainWindowEventHandler handler) {
            post_to_main([handler = std::move(handler)] { g_window_handler = handler; });
        };
        h.hide_main_window = [&w] {
            post_to_main([&w] {
                if (w.window) gtk_widget_hide(w.window);
            });
        };
        h.create_tray_icon = create_indicator;
        h.quit_app = [&w] { post_to_main([&w] { close_for_exit(w); }); };
    });
}

}  // namespace orvel::shell::gtk
