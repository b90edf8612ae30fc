// File dialogs, opening addresses with the system's handler, global shortcuts and the shell's
// version, on GTK.
#include <map>
#include <memory>

#include <fmt/format.h>
#include <keybinder.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/log.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shortcut.h"
#include "util/failure.h"

namespace orvel::shell::gtk {

namespace {

using nlohmann::json;

// A missing key and a value of another type are treated alike: both give the fallback, with no
// error.
std::string text_or(const json& o, const char* key, std::string fallback = {}) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// "epub" -> "*.[eE][pP][uU][bB]": the file chooser's patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
    // The wildcard has to skip the loop below, which would turn it into "*.[*]" and match only
    // names ending in a literal ".*".
    if (ext == "*") return "*";
    std::string p = "*.";
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Brackets make a glob character stand for itself, so "a?" becomes "*.[aA][?]" and the
            // question mark no longer matches just any character.
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

// Missing or null filters leave the chooser unfiltered, while any other value that is not a list
// is refused. args.fail is relied on to throw, and file_dialog then releases the chooser.
void add_filters(GtkFileChooser* chooser, const json& options, const app::Args& args) {
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) return;
    if (!it->is_array()) args.fail("options", "`filters` must be a list");
    for (const auto& f : *it) {
        // Checked before the filter is created, so a refusal here has no GTK object to release.
        if (!f.is_object()) args.fail("options", "a filter must be an object");
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_or(f, "name").c_str());
        if (auto e = f.find("extensions"); e != f.end() && e->is_array())
            for (const auto& ext : *e)
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
    }
}

// A folder is simply opened. Any other path is split: when saving, "/home/u/a.epub" opens
// "/home/u" if that folder exists and proposes "a.epub" as the name, even if there is no such file
// yet. When opening, the file is preselected only if it exists.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
    if (path.empty()) return;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    // g_path_get_dirname answers "." for a bare name such as "a.epub"; the chooser then keeps its
    // own starting folder instead of moving to the working directory.
    if (std::string_view(dir) != "." && g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
    if (saving) gtk_file_chooser_set_current_name(chooser, base);
    else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) gtk_file_chooser_set_filename(chooser, path.c_str());
    g_free(dir);
    g_free(base);
}

// State of one open file dialog, allocated by file_dialog and freed by on_dialog_response. It
// carries the reply across the time the user takes to choose.
struct DialogCall {
    GtkFileChooserNative* dialog;
    bool multiple;
    app::Reply reply;
};

// Answers null when the dialog is cancelled, a list of paths when several may be chosen, and
// otherwise the first path as a plain string. The unique_ptr frees the call on return, so this
// must run only once for each dialog.
void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        json paths = json::array();
        for (GSList* f = files; f; f = f->next) {
            // The JSON string copies the name, so the GLib one can be freed at once; g_slist_free
            // below releases only the list nodes.
            paths.push_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        if (call->multiple) result = paths;
        else if (!paths.empty()) result = paths[0];
    }
    // Drops the reference that file_dialog got when it created the chooser.
    g_object_unref(call->dialog);
    call->reply(result);
}

// Shows the chooser and returns without waiting; the reply is sent later from on_dialog_response.
// When saving, the "directory" and "multiple" options are ignored, and "directory" wins over plain
// file opening.
void file_dialog(MainWindow& w, const app::Args& a, const json& whole, bool saving, app::Reply reply) {
    const json& o = dialog_options(a, whole);
    bool directory = !saving && flag(o, "directory");
    bool multiple = !saving && flag(o, "multiple");
    GtkFileChooserAction action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                                         : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_or(o, "title");
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(w.window),
                                                          action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // The answer is made of file names, so places that have only a URI and no local path are kept
    // out.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // No response handler is connected yet, so nobody else would release the chooser if a
    // malformed filter throws. Folder dialogs skip the filters and with them their validation.
    try {
        if (!directory) add_filters(chooser, o, a);
    } catch (...) {
        g_object_unref(d);
        throw;
    }
    apply_default_path(chooser, text_or(o, "defaultPath"), saving);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    // From here the response handler owns both the call and the chooser.
    auto* call = new DialogCall{d, multiple, std::move(reply)};
    g_signal_connect(d, "response", G_CALLBACK(on_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// An unknown kind is shown as information. There is a single button, and the answer is "Ok" for
// any response, including the window being closed.
void message_dialog(MainWindow& w, const app::Args& a, app::Reply reply) {
    std::string message = a.text("message");
    std::string title = a.opt_text("title").value_or(std::string(w.settings.title));
    std::string kind = a.opt_text("kind").value_or("info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The message goes in through "%s" because this argument is a printf format: a text such as
    // "100% done" would otherwise be parsed for conversions.
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                          GTK_BUTTONS_NONE, "%s", message.c_str());
    std::string ok = a.opt_text("okButtonLabel").value_or("OK");
    gtk_dialog_add_button(GTK_DIALOG(d), ok.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    auto* r = new app::Reply(std::move(reply));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
                         // Takes the reply back from the heap so that it is freed after this one
                         // use; the dialog is destroyed before the answer goes out.
                         std::unique_ptr<app::Reply> rep(static_cast<app::Reply*>(p));
                         gtk_widget_destroy(GTK_WIDGET(dlg));
                         (*rep)(json("Ok"));
                     }),
                     r);
    gtk_widget_show(d);
}

// Throws Failure when the launch fails, so callers send their reply only after this returns. The
// GLib message is copied before its error is freed.
void open_with_system(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "the system could not open it";
        if (err) g_error_free(err);
        throw Failure(fmt::format("Failed to open {}: {}", uri, text));
    }
}

// Asks the desktop's file manager over D-Bus to show the item, and opens the containing folder
// when that is not possible. The call is asynchronous: returning normally means only that the
// request was sent, and an error that arrives later is not passed to the caller.
void reveal(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // g_filename_to_uri accepts only absolute paths, so a relative one ends here.
    if (!uri) throw Failure(fmt::format("not a path: {}", path));
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        // Without a file manager service, the folder itself opens.
        gchar* dir = g_path_get_dirname(path.c_str());
        gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
        g_free(dir);
        g_free(uri);
        std::string u = dir_uri ? dir_uri : "";
        g_free(dir_uri);
        open_with_system(u);
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    // The callback runs after this function has returned, so it needs its own copy of the path,
    // which it frees.
    auto* fallback = new std::string(path);
    // In "(^ass)", "^as" takes the null-terminated uris array and the last "s" a single string.
    // The strings are copied into the variant, so uri can be freed below while the call is
    // pending. After 3000 ms without an answer the callback gets an error and opens the folder.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                           +[](GObject* src, GAsyncResult* res, gpointer p) {
                               std::unique_ptr<std::string> path(static_cast<std::string*>(p));
                               GError* err = nullptr;
                               GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                               if (v) {
                                   g_variant_unref(v);
                                   return;
                               }
                               g_error_free(err);
                               gchar* dir = g_path_get_dirname(path->c_str());
                               gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
                               if (dir_uri) g_app_info_launch_default_for_uri(dir_uri, nullptr, nullptr);
                               g_free(dir_uri);
                               g_free(dir);
                           },
                           fallback);
    // The pending call holds its own reference to the connection.
    g_object_unref(bus);
    g_free(uri);
}

// Registered global shortcuts: GTK accelerator -> the shortcut as the interface named it.
struct Shortcuts {
    // Set by the first registration, which initialises keybinder.
    bool ready = false;
    // Names are held by pointer because keybinder is given the string's address before the entry
    // is in the map, and that address must stay valid for as long as the key is bound.
    std::map<std::string, std::unique_ptr<std::string>> bound;
};
// There is no lock around this, so the handlers that use it must run on the main thread, like the
// GTK calls.
Shortcuts g_shortcuts;

// The data is the name owned by the entry in bound, so the interface hears the shortcut in its own
// spelling and not as a GTK accelerator.
void on_shortcut(const char*, void* data) {
    const auto& name = *static_cast<std::string*>(data);
    app::emit("global-shortcut://pressed", {{"shortcut", name}, {"state", "Pressed"}});
}

std::string accelerator_or_fail(const std::string& s) {
    auto accel = gtk_accelerator(s);
    if (!accel) throw Failure(fmt::format("invalid shortcut: {}", s));
    return *accel;
}

// Does nothing for an accelerator that is not bound. Keybinder lets go first, because erasing the
// entry frees the name that on_shortcut reads.
void unbind(const std::string& accel) {
    auto it = g_shortcuts.bound.find(accel);
    if (it == g_shortcuts.bound.end()) return;
    keybinder_unbind(accel.c_str(), on_shortcut);
    g_shortcuts.bound.erase(it);
}

}  // namespace

// The dialog handlers keep a reference to w, so the window record must outlive h. A handler either
// sends its reply or throws before replying; the file and message dialogs reply once the user has
// answered.
void add_system_handlers(ShellHandlers& h, MainWindow& w) {
    h["plugin:dialog|open"] = [&w](const app::Args& a, app::Reply r) {
        // The options may come nested under "options" or as separate arguments; the nested form
        // wins, and the loose ones are then not gathered.
        json whole = json::object();
        if (a.has("options")) whole = a.value("options");
        else for (const char* k : {"multiple", "directory", "filters", "defaultPath", "title"})
            if (a.has(k)) whole[k] = a.value(k);
        file_dialog(w, a, whole, false, std::move(r));
    };
    h["plugin:dialog|save"] = [&w](const app::Args& a, app::Reply r) {
        json whole = json::object();
        if (a.has("options")) whole = a.value("options");
        else for (const char* k : {"filters", "defaultPath", "title"})
            if (a.has(k)) whole[k] = a.value(k);
        file_dialog(w, a, whole, true, std::move(r));
    };
    h["plugin:dialog|message"] = [&w](const app::Args& a, app::Reply r) { message_dialog(w, a, std::move(r)); };

    // The opener's scope has been checked by the time these run.
    h["plugin:opener|open_url"] = [](const app::Args& a, app::Reply r) {
        open_with_system(a.text("url"));
        r(json(nullptr));
    };
    h["plugin:opener|reveal_item_in_dir"] = [](const app::Args& a, app::Reply r) {
        // A "paths" list takes precedence over a single "path", which is wrapped into a list of
        // one.
        std::vector<std::string> paths = a.has("paths") ? a.texts("paths") : std::vector<std::string>{a.text("path")};
        for (const auto& p : paths) {
            if (!g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) throw Failure(fmt::format("path not found: {}", p));
            reveal(p);
        }
        r(json(nullptr));
    };

    h["plugin:global-shortcut|register"] = [](const app::Args& a, app::Reply r) {
        if (!g_shortcuts.ready) {
            keybinder_init();
            g_shortcuts.ready = true;
        }
        auto names = shortcut_args(a);
        std::vector<std::string> accels;
        // All names are translated before any is bound, so one invalid shortcut fails the command
        // with the existing bindings untouched.
        for (const auto& s : names) accels.push_back(accelerator_or_fail(s));
        for (size_t i = 0; i < names.size(); ++i) {
            // Registering a bound accelerator again replaces it. Without this step emplace would
            // keep the old entry and destroy the new name while keybinder still pointed at it.
            unbind(accels[i]);
            auto name = std::make_unique<std::string>(names[i]);
            if (!keybinder_bind(accels[i].c_str(), on_shortcut, name.get()))
                throw Failure(fmt::format("could not register the global shortcut {}", names[i]));
            g_shortcuts.bound.emplace(accels[i], std::move(name));
        }
        r(json(nullptr));
    };
    // A valid shortcut that is not registered is passed over and the answer is still null; one
    // that cannot be parsed fails the command.
    h["plugin:global-shortcut|unregister"] = [](const app::Args& a, app::Reply r) {
        for (const auto& s : shortcut_args(a)) unbind(accelerator_or_fail(s));
        r(json(nullptr));
    };
    // Compares accelerators and not spellings, so two names that translate to the same accelerator
    // give the same answer. Only shortcuts bound through the register command are known here.
    h["plugin:global-shortcut|is_registered"] = [](const app::Args& a, app::Reply r) {
        r(json(g_shortcuts.bound.contains(accelerator_or_fail(a.text("shortcut")))));
    };

    // These functions report the WebKitGTK library loaded at run time, which can be newer than the
    // headers used for the build.
    h["plugin:app|shell_version"] = [](const app::Args&, app::Reply r) {
        r(json(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version())));
    };
}

}  // namespace orvel::shell::gtk
