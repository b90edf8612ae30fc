// The main window: creation from its settings, the frameless window's resize borders, the
// window events the interface follows, file drops, and the window-state file.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/log.h"
#include "config/window_icon.h"
#include "shell/gtk/gtk_shell.h"

namespace orvel::shell::gtk {

namespace {

constexpr int k_border = 6;  // logical pixels at the window's edge that resize it

// Window positions are read and restored only on X11, because Wayland gives a client no global
// coordinates; x and y stay unset there.
bool is_x11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

// A widget has no GdkWindow until it is realized. The zero returned then reads as a window that is
// neither maximized nor fullscreen.
GdkWindowState window_state(const MainWindow& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

bool maximized_or_fullscreen(const MainWindow& w) {
    return window_state(w) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
}

// The edge under a point of the view (its own coordinates), if it is near one.
std::optional<GdkWindowEdge> edge_at(const MainWindow& w, double x, double y) {
    // A maximized, fullscreen or fixed-size window has no edges, so presses there reach the page.
    // In a view 800 wide, x from 0 to 5 is left and x from 794 is right, while 793 belongs to the
    // page. Corners are tested before sides: the point (2, 3) is both top and left, and testing
    // top first would resize it one way only.
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window)) || maximized_or_fullscreen(w)) return std::nullopt;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
    bool left = x < k_border, right = x >= width - k_border, top = y < k_border, bottom = y >= height - k_border;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

const char* cursor_name(GdkWindowEdge e) {
    switch (e) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        default: return "e-resize";
    }
}

// Runs before the web view's own handler. On an edge, TRUE keeps the press from the page.
// Elsewhere the page gets it, and a copy is stored for start_dragging, which needs the button,
// root position and time of a real press; on_release marks that copy stale.
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto& w = *static_cast<MainWindow*>(data);
    // GTK follows the second press of a double click with a GDK_2BUTTON_PRESS event; the type test
    // drops it, so one press isn't handled twice.
    if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
    if (auto edge = edge_at(w, e->x, e->y)) {
        gtk_window_begin_resize_drag(GTK_WINDOW(w.window), *edge, static_cast<gint>(e->button),
                                     static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
        return TRUE;
    }
    w.press = {true, e->button, e->x_root, e->y_root, e->time};
    return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    if (e->button == 1) static_cast<MainWindow*>(data)->press.valid = false;
    return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto& w = *static_cast<MainWindow*>(data);
    // Remembers that the edge cursor is set, so that it is cleared once on the way out. Clearing
    // it on every motion would wipe the cursor the page has chosen.
    static bool on_edge = false;
    auto edge = edge_at(w, e->x, e->y);
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (edge) {
        GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_name(*edge));
        gdk_window_set_cursor(gw, c);
        if (c) g_object_unref(c);
        on_edge = true;
        return TRUE;  // the page keeps its own cursor everywhere else
    }
    if (on_edge) {
        gdk_window_set_cursor(gw, nullptr);
        on_edge = false;
    }
    return FALSE;
}

// Keeps the size and position the window returns to when it stops being maximized. If a window of
// 1000 by 700 is maximized, w.normal stays at 1000 by 700 and on_delete saves that size with the
// maximized flag.
void remember_normal_geometry(MainWindow& w) {
    if (maximized_or_fullscreen(w) || !gtk_widget_get_visible(w.window)) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    w.normal.width = width;
    w.normal.height = height;
    if (is_x11()) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        w.normal.x = x;
        w.normal.y = y;
    }
}

void emit_resize(MainWindow& w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    int scale = gtk_widget_get_scale_factor(w.window);
    app::emit("window://resize", {{"width", width * scale}, {"height", height * scale}});
}

// Moves arrive here as well as size changes. FALSE lets GTK's own configure handling run
// afterwards, which the layout of the window depends on.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto& w = *static_cast<MainWindow*>(data);
    remember_normal_geometry(w);
    // One event once the size settles, not one per step of a drag.
    if (w.resize_timer) g_source_remove(w.resize_timer);
    // Each new event restarts the 60 ms wait. The callback gets a bare pointer, so the MainWindow
    // must still exist when it fires.
    w.resize_timer = g_timeout_add(
        60,
        [](gpointer p) -> gboolean {
            auto& mw = *static_cast<MainWindow*>(p);
            // G_SOURCE_REMOVE ends this source, so its id is cleared; otherwise the next configure
            // event would try to remove a source that is gone.
            mw.resize_timer = 0;
            emit_resize(mw);
            return G_SOURCE_REMOVE;
        },
        data);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto& w = *static_cast<MainWindow*>(data);
    if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) emit_resize(w);
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer) {
    app::emit(e->in ? "window://focus" : "window://blur", nullptr);
    return FALSE;
}

// The size comes from w.normal and the maximized flag from the live window, so this must run while
// its GdkWindow still exists. Fullscreen is not saved. FALSE lets the close go on, which by
// default destroys the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<MainWindow*>(data);
    WindowState s = w.normal;
    s.maximized = window_state(w) & GDK_WINDOW_STATE_MAXIMIZED;
    if (s.width > 0 && s.height > 0) save_window_state(window_state_file(), w.settings.label, s);
    return FALSE;
}

// File drops from other programs: the interface gets the paths, which a page never sees.
bool external_file_drag(GtkWidget* widget, GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page
    // The drag must match a target the widget accepts and also offer text/uri-list, so a drag of
    // plain text is left to the web view. GDK atoms are interned: equal names are equal pointers,
    // and no strings need comparing.
    return gtk_drag_dest_find_target(widget, ctx, nullptr) != GDK_NONE &&
           g_list_find_custom(gdk_drag_context_list_targets(ctx), gdk_atom_intern_static_string("text/uri-list"),
                              [](gconstpointer a, gconstpointer b) { return a == b ? 0 : 1; });
}

nlohmann::json position(int x, int y, GtkWidget* widget) {
    int scale = gtk_widget_get_scale_factor(widget);
    return {{"x", x * scale}, {"y", y * scale}};
}

// The drag now over the view, shared by the handlers below. The position is the last one seen, in
// logical pixels; on_drag_data reports it, since the data arrives after the drop itself.
struct DropState {
    bool inside = false;
    int x = 0, y = 0;
};
DropState g_drop;

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
    if (!external_file_drag(widget, ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (!g_drop.inside) {
        g_drop.inside = true;
        // The data is asked for only at the drop, so the paths are not known yet and the list is
        // empty.
        app::emit("window://drag-enter", {{"paths", nlohmann::json::array()}, {"position", position(x, y, widget)}});
    }
    if (x != g_drop.x || y != g_drop.y) app::emit("window://drag-over", {{"position", position(x, y, widget)}});
    g_drop.x = x;
    g_drop.y = y;
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer) {
    if (!g_drop.inside) return;
    // GTK sends a leave before every drop as well; the drop handler reports the drop.
    g_drop.inside = false;
    app::emit("window://drag-leave", nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
    if (!external_file_drag(widget, ctx)) return FALSE;
    g_drop.x = x;
    g_drop.y = y;
    // The answer arrives in on_drag_data. An accepted drop owes the source a call to
    // gtk_drag_finish, which is made there.
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer) {
    if (gtk_drag_get_source_widget(ctx)) return;
    nlohmann::json paths = nlohmann::json::array();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u)
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                // A URI that isn't a local file, such as an http one, gives a null path and is
                // skipped.
                paths.push_back(path);
                g_free(path);
            }
        g_strfreev(uris);
    }
    // This signal has no return value that could end it, so it is stopped by name; otherwise the
    // web view's own handler would also process the same data.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    // Success without delete: the source must keep its files.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    g_drop.inside = false;
    app::emit("window://drag-drop", {{"paths", paths}, {"position", position(g_drop.x, g_drop.y, widget)}});
}

bool point_on_a_monitor(int x, int y) {
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
        if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
    }
    return false;
}

void apply_min_size(MainWindow& w) {
    GdkGeometry g{};
    g.min_width = static_cast<gint>(w.settings.min_width.value_or(0));
    g.min_height = static_cast<gint>(w.settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, GDK_HINT_MIN_SIZE);
}

}  // namespace

// The caller owns the returned reference. Null means an empty picture or bytes that don't match
// the size: 32 by 32 needs exactly 4096. The pixels are copied into the GBytes, so the icon may go
// away before the pixbuf does.
GdkPixbuf* icon_pixbuf(const config::WindowIcon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                             static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    g_bytes_unref(bytes);
    return p;
}

namespace {

// The name of the program's icon set in the desktop's icon theme (data/icons, installed with the
// desktop entry).
constexpr const char* k_icon_name = "org.orvelreader.Reader";

// The program's icon at the sizes window lists ask for (the panel's 16 pixels to a scaled
// screen's 128; GTK sends nothing larger to the window manager), `base` first: each from the
// installed icon set, drawn for its size, or else scaled from the embedded picture.
GList* icon_list(const config::WindowIcon& base) {
    // The caller owns the list and its pixbufs. A size equal to the base is skipped, so a 32 by 32
    // base gives 32, 16, 24, 48, 64, 128 when each one loads.
    GList* list = nullptr;
    if (GdkPixbuf* p = icon_pixbuf(base)) list = g_list_append(list, p);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    const bool installed = gtk_icon_theme_has_icon(theme, k_icon_name);
    for (std::uint32_t side : {16u, 24u, 32u, 48u, 64u, 128u}) {
        if (side == base.width && side == base.height) continue;
        GdkPixbuf* p = installed ? gtk_icon_theme_load_icon(theme, k_icon_name, static_cast<gint>(side),
                                                            GTK_ICON_LOOKUP_FORCE_SIZE, nullptr)
                                 : nullptr;
        if (!p)
            if (auto scaled = config::decode_icon_png(config::embedded_icon_png(), side, side)) p = icon_pixbuf(*scaled);
        if (p) list = g_list_append(list, p);
    }
    return list;
}

}  // namespace

void create_main_window(MainWindow& w, WebKitWebView* view, const std::optional<config::WindowIcon>& icon) {
    const auto& s = w.settings;
    w.view = view;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_widget_set_name(w.window, s.label.c_str());
    gtk_window_set_title(win, s.title.c_str());
    gtk_window_set_decorated(win, s.decorations);
    gtk_window_set_resizable(win, s.resizable);
    gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
    gtk_window_set_keep_above(win, s.always_on_top);
    w.always_on_top = s.always_on_top;
    gtk_window_set_accept_focus(win, s.focus);
    if (icon) {
        if (GList* icons = icon_list(*icon)) {
            // Every window without an icon of its own (dialogs too) shows the program's.
            gtk_window_set_default_icon_list(icons);
            gtk_window_set_icon_list(win, icons);
            g_list_free_full(icons, g_object_unref);
        }
    }
    apply_min_size(w);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));

    // Seeded here because remember_normal_geometry skips a hidden window; a close before the first
    // configure event then still has a size to save.
    w.normal = {s.width, s.height, std::nullopt, std::nullopt, false};
    auto saved = load_window_state(window_state_file(), s.label);
    if (saved) {
        double width = std::max(saved->width, s.min_width.value_or(1));
        double height = std::max(saved->height, s.min_height.value_or(1));
        gtk_window_set_default_size(win, static_cast<int>(width), static_cast<int>(height));
        w.normal = {width, height, std::nullopt, std::nullopt, saved->maximized};
        // A position off every monitor (one unplugged since) would hide the window.
        if (saved->x && saved->y && is_x11() && point_on_a_monitor(static_cast<int>(*saved->x) + 40, static_cast<int>(*saved->y) + 20)) {
            // The tested point lies 40 right of and 20 below the saved corner. With one monitor
            // starting at x 0, a saved x of -30 tests 10 and is restored, while -50 tests -10 and
            // is not.
            gtk_window_move(win, static_cast<int>(*saved->x), static_cast<int>(*saved->y));
            w.normal.x = saved->x;
            w.normal.y = saved->y;
        } else if (s.center) {
            gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        }
        // The default size set above is what the window returns to when unmaximized. The maximized
        // setting is not consulted once a state was saved.
        if (saved->maximized) gtk_window_maximize(win);
    } else {
        gtk_window_set_default_size(win, static_cast<int>(s.width), static_cast<int>(s.height));
        if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (s.maximized) gtk_window_maximize(win);
    }
    if (s.fullscreen) gtk_window_fullscreen(win);
}

// Needs the view and window that create_main_window stores. The handlers keep the address of w, so
// it must not move or be destroyed while the widgets can still send events.
void install_frame(MainWindow& w) {
    GtkWidget* v = GTK_WIDGET(w.view);
    gtk_widget_add_events(v, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(v, "button-press-event", G_CALLBACK(on_press), &w);
    g_signal_connect(v, "button-release-event", G_CALLBACK(on_release), &w);
    g_signal_connect(v, "motion-notify-event", G_CALLBACK(on_motion), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), &w);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    if (w.settings.drag_drop) {
        g_signal_connect(v, "drag-motion", G_CALLBACK(on_drag_motion), &w);
        g_signal_connect(v, "drag-leave", G_CALLBACK(on_drag_leave), &w);
        g_signal_connect(v, "drag-drop", G_CALLBACK(on_drag_drop), &w);
        g_signal_connect(v, "drag-data-received", G_CALLBACK(on_drag_data), &w);
    }
}

// A single press on a marked element asks for a move; the second press of a double click (detail
// 2) toggles maximize instead. The label sent is fixed to 'main', so the window's settings must
// use that label, or check_label refuses the call and the empty catch hides the failure.
std::string drag_region_script() {
    // Only a press directly on a marked element counts: its buttons, fields and links keep
    // their own behaviour.
    return R"JS((() => {
  const marked = (el) => el instanceof Element &&
    (el.hasAttribute('data-drag-region') || el.hasAttribute('data-tauri-drag-region'));
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !marked(e.target) || !window.__ORVEL_DESKTOP__) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    window.__ORVEL_DESKTOP__.invoke(cmd, { label: 'main' }).catch(() => {});
  });
})();)JS";
}

}  // namespace orvel::shell::gtk
