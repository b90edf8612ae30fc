// The shell commands of the main window and its web view on GTK.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "shell/gtk/gtk_shell.h"
#include "util/failure.h"

namespace orvel::shell::gtk {

namespace {

using nlohmann::json;
using Sync = std::function<json(MainWindow&, const app::Args&)>;

// The window a call names (its "label", when given) must be this one.
void check_label(const MainWindow& w, const app::Args& a) {
    // A call without a label is accepted. Any label other than this window's throws, and
    // run_handler turns that into an error reply.
    if (auto label = a.opt_text("label"); label && *label != w.settings.label)
        throw Failure(fmt::format("window not found: {}", *label));
}

// Wraps a synchronous function as a handler under a key such as plugin:window|center. The reply is
// sent only once fn has returned, so when fn throws, the error reply from run_handler is the only
// one. The handler holds w by reference, so w must outlive the table.
void add(ShellHandlers& h, MainWindow& w, std::string_view area, std::string_view command, Sync fn) {
    h[fmt::format("plugin:{}|{}", area, command)] = [&w, fn = std::move(fn)](const app::Args& a, app::Reply r) {
        check_label(w, a);
        r(fn(w, a));
    };
}

GtkWindow* win(MainWindow& w) { return GTK_WINDOW(w.window); }
int scale(MainWindow& w) { return gtk_widget_get_scale_factor(w.window); }

GdkWindowState state(MainWindow& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// Turns a requested measure into GTK's logical pixels. At scale 2 a physical 301 gives 150.5 and
// rounds away from zero to 151; a logical 301 stays 301 whatever the scale.
int logical(double v, bool physical, int s) { return static_cast<int>(std::lround(physical ? v / s : v)); }

json size_json(int width, int height, int s) { return {{"width", width * s}, {"height", height * s}}; }

// A null monitor becomes JSON null, so callers can pass on a failed lookup unchecked. Values are
// multiplied by the monitor's own scale, not the window's: a monitor at x 1920 with scale 2 is
// reported at 3840.
json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? json(model) : json(nullptr)},
            {"size", {{"width", g.width * s}, {"height", g.height * s}}},
            {"position", {{"x", g.x * s}, {"y", g.y * s}}},
            {"workArea",
             {{"position", {{"x", wa.x * s}, {"y", wa.y * s}}}, {"size", {{"width", wa.width * s}, {"height", wa.height * s}}}}},
            {"scaleFactor", s}};
}

// Before the window is realized there is no GdkWindow to look up, so the primary monitor is used
// instead. That can be null too, which center and monitor_json both allow for.
GdkMonitor* current_monitor(MainWindow& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    GdkDisplay* d = gdk_display_get_default();
    return gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
}

void toggle_maximize(MainWindow& w) {
    if (!gtk_window_get_resizable(win(w))) return;
    if (state(w) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(win(w));
    else gtk_window_maximize(win(w));
}

void center(MainWindow& w) {
    GdkMonitor* m = current_monitor(w);
    if (!m) return;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    int width = 0, height = 0;
    gtk_window_get_size(win(w), &width, &height);
    // In a work area of 1920 by 1040 at (0, 40), a window of 1280 by 820 goes to (320, 150). A
    // window larger than the area would get a negative offset; the floor of 0 keeps its top left
    // corner inside.
    gtk_window_move(win(w), wa.x + std::max(0, (wa.width - width) / 2), wa.y + std::max(0, (wa.height - height) / 2));
}

}  // namespace

void add_window_handlers(ShellHandlers& h, MainWindow& w) {
    // Captured by copy below, since the handlers outlive this function. Returning it also gives
    // those lambdas the json result that Sync needs.
    const json none = nullptr;
    // Queries.
    add(h, w, "window", "is_maximized", [](MainWindow& w, const app::Args&) -> json { return bool(state(w) & GDK_WINDOW_STATE_MAXIMIZED); });
    add(h, w, "window", "is_minimized", [](MainWindow& w, const app::Args&) -> json { return bool(state(w) & GDK_WINDOW_STATE_ICONIFIED); });
    add(h, w, "window", "is_fullscreen", [](MainWindow& w, const app::Args&) -> json { return bool(state(w) & GDK_WINDOW_STATE_FULLSCREEN); });
    add(h, w, "window", "is_focused", [](MainWindow& w, const app::Args&) -> json { return bool(gtk_window_is_active(win(w))); });
    add(h, w, "window", "is_visible", [](MainWindow& w, const app::Args&) -> json { return bool(gtk_widget_is_visible(w.window)); });
    add(h, w, "window", "is_decorated", [](MainWindow& w, const app::Args&) -> json { return bool(gtk_window_get_decorated(win(w))); });
    add(h, w, "window", "is_resizable", [](MainWindow& w, const app::Args&) -> json { return bool(gtk_window_get_resizable(win(w))); });
    add(h, w, "window", "is_enabled", [](MainWindow& w, const app::Args&) -> json { return bool(gtk_widget_get_sensitive(w.window)); });
    // Answered from MainWindow, not from GTK. create_main_window and set_always_on_top write this
    // flag beside the GTK call; code that changes one must change the other.
    add(h, w, "window", "is_always_on_top", [](MainWindow& w, const app::Args&) -> json { return w.always_on_top; });
    // These three report the settings alone. The maximize commands test whether the window is
    // resizable instead.
    add(h, w, "window", "is_maximizable", [](MainWindow& w, const app::Args&) -> json { return w.settings.maximizable; });
    add(h, w, "window", "is_minimizable", [](MainWindow& w, const app::Args&) -> json { return w.settings.minimizable; });
    add(h, w, "window", "is_closable", [](MainWindow& w, const app::Args&) -> json { return w.settings.closable; });
    add(h, w, "window", "scale_factor", [](MainWindow& w, const app::Args&) -> json { return double(scale(w)); });
    add(h, w, "window", "title", [](MainWindow& w, const app::Args&) -> json {
        // An unset title is null, and a json string can't be built from a null pointer.
        const char* t = gtk_window_get_title(win(w));
        return t ? t : "";
    });
    add(h, w, "window", "theme", [](MainWindow&, const app::Args&) -> json {
        gboolean dark = FALSE;
        // This is the program's dark preference in GTK, not the name of the desktop's theme.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? "dark" : "light";
    });
    auto position = [](MainWindow& w, const app::Args&) -> json {
        int x = 0, y = 0;
        gtk_window_get_position(win(w), &x, &y);
        return {{"x", x * scale(w)}, {"y", y * scale(w)}};
    };
    add(h, w, "window", "outer_position", position);
    add(h, w, "window", "inner_position", position);
    auto size = [](MainWindow& w, const app::Args&) -> json {
        int width = 0, height = 0;
        gtk_window_get_size(win(w), &width, &height);
        return size_json(width, height, scale(w));
    };
    add(h, w, "window", "outer_size", size);
    add(h, w, "window", "inner_size", size);
    add(h, w, "window", "cursor_position", [](MainWindow& w, const app::Args&) -> json {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        int x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return {{"x", x * scale(w)}, {"y", y * scale(w)}};
    });
    add(h, w, "window", "get_all_windows", [](MainWindow& w, const app::Args&) -> json { return json::array({w.settings.label}); });
    add(h, w, "window", "current_monitor", [](MainWindow& w, const app::Args&) -> json { return monitor_json(current_monitor(w)); });
    add(h, w, "window", "primary_monitor", [](MainWindow&, const app::Args&) -> json {
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // A display may name no primary monitor, as on Wayland; the first one is then used, and
        // with no monitors the answer is null.
        return monitor_json(m ? m : gdk_display_get_monitor(d, 0));
    });
    add(h, w, "window", "available_monitors", [](MainWindow&, const app::Args&) -> json {
        GdkDisplay* d = gdk_display_get_default();
        json out = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return out;
    });
    add(h, w, "window", "monitor_from_point", [](MainWindow& w, const app::Args& a) -> json {
        int s = scale(w);
        // The point comes in physical pixels and GDK wants logical ones: x 3000 at a window scale
        // of 2 looks up 1500.
        return monitor_json(gdk_display_get_monitor_at_point(gdk_display_get_default(),
                                                            logical(a.number("x"), true, s), logical(a.number("y"), true, s)));
    });

    // Changes.
    add(h, w, "window", "minimize", [none](MainWindow& w, const app::Args&) { gtk_window_iconify(win(w)); return none; });
    add(h, w, "window", "maximize", [none](MainWindow& w, const app::Args&) {
        // A fixed-size window ignores the call without an error. Like the other state changes,
        // this is a request to the window manager, so is_maximized may still give the old answer
        // right after the reply.
        if (gtk_window_get_resizable(win(w))) gtk_window_maximize(win(w));
        return none;
    });
    add(h, w, "window", "unmaximize", [none](MainWindow& w, const app::Args&) { gtk_window_unmaximize(win(w)); return none; });
    add(h, w, "window", "toggle_maximize", [none](MainWindow& w, const app::Args&) { toggle_maximize(w); return none; });
    add(h, w, "window", "internal_toggle_maximize", [none](MainWindow& w, const app::Args&) { toggle_maximize(w); return none; });
    // Goes through the delete event, so on_delete gets to save the window state; destroying the
    // widget here would skip that.
    add(h, w, "window", "close", [none](MainWindow& w, const app::Args&) { gtk_window_close(win(w)); return none; });
    add(h, w, "window", "hide", [none](MainWindow& w, const app::Args&) { gtk_widget_hide(w.window); return none; });
    add(h, w, "window", "show", [none](MainWindow& w, const app::Args&) { gtk_widget_show(w.window); return none; });
    add(h, w, "window", "set_focus", [none](MainWindow& w, const app::Args&) { gtk_window_present(win(w)); return none; });
    add(h, w, "window", "center", [none](MainWindow& w, const app::Args&) { center(w); return none; });
    add(h, w, "window", "set_always_on_top", [none](MainWindow& w, const app::Args& a) {
        w.always_on_top = a.boolean("value");
        gtk_window_set_keep_above(win(w), w.always_on_top);
        return none;
    });
    add(h, w, "window", "set_decorations", [none](MainWindow& w, const app::Args& a) {
        gtk_window_set_decorated(win(w), a.boolean("value"));
        return none;
    });
    add(h, w, "window", "set_fullscreen", [none](MainWindow& w, const app::Args& a) {
        if (a.boolean("value")) gtk_window_fullscreen(win(w));
        else gtk_window_unfullscreen(win(w));
        return none;
    });
    add(h, w, "window", "set_min_size", [none](MainWindow& w, const app::Args& a) {
        GdkGeometry g{};
        // Without a value both minimums stay 0, which also lifts the one from the settings. A
        // physical 800 at scale 2 sets 400.
        if (auto s = opt_size_arg(a, "value")) {
            g.min_width = logical(s->width, s->physical, scale(w));
            g.min_height = logical(s->height, s->physical, scale(w));
        }
        gtk_window_set_geometry_hints(win(w), nullptr, &g, GDK_HINT_MIN_SIZE);
        return none;
    });
    add(h, w, "window", "set_size", [none](MainWindow& w, const app::Args& a) {
        auto s = size_arg(a, "value");
        // GTK needs a positive size, but size_arg lets 0 through, and a physical 1 at scale 3
        // rounds to 0.
        gtk_window_resize(win(w), std::max(1, logical(s.width, s.physical, scale(w))),
                          std::max(1, logical(s.height, s.physical, scale(w))));
        return none;
    });
    add(h, w, "window", "set_position", [none](MainWindow& w, const app::Args& a) {
        auto p = position_arg(a, "value");
        gtk_window_move(win(w), logical(p.x, p.physical, scale(w)), logical(p.y, p.physical, scale(w)));
        return none;
    });
    // The move starts from the press that on_press stored, so the window keeps its place under the
    // pointer even if the pointer has moved on before this call arrives.
    add(h, w, "window", "start_dragging", [none](MainWindow& w, const app::Args&) {
        PointerPress p = w.press;
        if (!p.valid) {
            // No press seen (a press the page took first): start from where the pointer is.
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            int x = 0, y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            // There is no event to take a time from, so GDK_CURRENT_TIME is passed, and the left
            // button is assumed to be down.
            p = {true, 1, double(x), double(y), GDK_CURRENT_TIME};
        }
        gtk_window_begin_move_drag(win(w), static_cast<gint>(p.button), static_cast<gint>(p.x_root),
                                   static_cast<gint>(p.y_root), p.time);
        // The window manager takes the pointer for the move, so the release may not reach
        // on_release. Without clearing it here, a later call could start from this old press.
        w.press.valid = false;
        return none;
    });

    // The web view.
    add(h, w, "webview", "set_webview_zoom", [none](MainWindow& w, const app::Args& a) {
        double z = a.number("value");
        // NaN passes the comparison with 0, so it needs the finite test. Zero and negatives are
        // refused, while other values are brought into range: 0.05 becomes 0.1 and 12 becomes 10.
        if (!std::isfinite(z) || z <= 0) a.fail("value", "the zoom must be a positive number");
        webkit_web_view_set_zoom_level(w.view, std::clamp(z, 0.1, 10.0));
        return none;
    });
    add(h, w, "webview", "get_all_webviews", [](MainWindow& w, const app::Args&) -> json {
        return json::array({{{"label", w.settings.label}, {"windowLabel", w.settings.label}}});
    });
    // The view is added to the window as its direct child, so its position is reported as the
    // origin.
    add(h, w, "webview", "webview_position", [](MainWindow&, const app::Args&) -> json { return {{"x", 0}, {"y", 0}}; });
    add(h, w, "webview", "webview_size", [](MainWindow& w, const app::Args&) -> json {
        GtkWidget* v = GTK_WIDGET(w.view);
        return size_json(gtk_widget_get_allocated_width(v), gtk_widget_get_allocated_height(v), scale(w));
    });
    // The result type must be spelled out: with NDEBUG the body only throws, and a deduced void
    // would not fit Sync.
    add(h, w, "webview", "internal_toggle_devtools", [none](MainWindow& w, const app::Args&) -> json {
#ifdef NDEBUG
        throw Failure("the developer tools are off in this build");
#else
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
        // The inspector has a web view of its own while it is open; that decides between closing
        // and showing it.
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return none;
#endif
    });
}

}  // namespace orvel::shell::gtk
