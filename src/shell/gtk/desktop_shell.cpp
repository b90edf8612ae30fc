// The desktop shell: a GTK window with a WebKitGTK web view that loads the interface from the
// orvel scheme, and the script bridge between the interface and the command dispatcher.
#include "shell/gtk/desktop_shell.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/args.h"
#include "app/data_dirs.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/shell_hooks.h"
#include "core/core.h"
#include "platform/platform.h"
#include "config/app_context.h"
#include "protocol/content.h"
#include "shell/shell_commands.h"
#include "shell/slow_content.h"
#include "shell/gtk/gtk_clipboard.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/ui_files.h"
#include "shell/webview_profile.h"

namespace orvel::shell {

namespace {

constexpr const char* k_origin = "orvel://localhost/";

struct Shell {
    std::shared_ptr<core::Core> core;
    std::shared_ptr<const config::AppContext> ctx;
    std::unique_ptr<ShellCommands> commands;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    gtk::MainWindow main;
    std::string nonce;
    bool trace = false;
};

Shell* g_shell = nullptr;

void on_main(std::function<void()> fn) { gtk::post_to_main(std::move(fn)); }

void run_script(const std::string& js) {
    if (!g_shell || !g_shell->view) return;
    webkit_web_view_evaluate_javascript(g_shell->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// A command's answer as the page reads it, whichever way it reaches the page: the status and
// body the browser bridge would send for it.
struct Answer {
    int status = 200;
    std::string type = "application/json";
    std::variant<std::string, std::vector<std::uint8_t>> body;
    std::size_t size() const {
        return std::visit([](const auto& b) { return b.size(); }, body);
    }
};

// Answers up to this size come inside the reply's script as one string for JSON.parse; longer
// ones (and raw bytes) are fetched over the scheme, so WebKit never parses a long answer as a
// script and the page reads it as it arrives.
constexpr std::size_t k_inline_answer = 64 * 1024;

// A long answer is fetched in parts, the next asked for while one is read: this much first, for
// the first screen, then parts of this much. WebKit passes a scheme's body on in small pieces,
// and while it passes megabytes on the page draws no frame; a part at a time it draws between.
constexpr std::size_t k_answer_head = 512 * 1024;
constexpr std::size_t k_answer_part = 2 * 1024 * 1024;

struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};

// An answer waiting for the page to fetch it: its bytes, and how many of them were fetched.
struct WaitingAnswer {
    int status = 200;
    std::string type;
    std::unique_ptr<GBytes, BytesUnref> bytes;
    std::size_t sent = 0;
};

// Answers waiting for the page to fetch them, under keys only the page was told; main thread
// only. Each part is taken once; a new page drops those its predecessor never fetched.
std::unordered_map<std::string, WaitingAnswer>& waiting_answers() {
    static std::unordered_map<std::string, WaitingAnswer> answers;
    return answers;
}

constexpr std::string_view k_answer_path = "/answer/";

// A string for the page's script: JSON text is a valid string literal of JavaScript.
std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(const std::string& nonce) {
    // Only the top frame of the interface gets the bridge; the nonce proves a message came
    // from it. An answer arrives as a Response, read like the browser bridge's.
    return fmt::format(R"JS((() => {{
  const nonce = "{}";
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.orvel.postMessage(JSON.stringify(m));
  Object.defineProperty(window, '__ORVEL_DESKTOP__', {{ value: Object.freeze({{
    invoke(name, args) {{
      return new Promise((resolve, reject) => {{
        const id = next++;
        pending.set(id, {{ resolve, reject }});
        post({{ nonce, id, name, args: args ?? {{}} }});
      }});
    }},
    listen(event, handler) {{
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    }},
    contentBase: 'orvel://localhost/orvel/',
  }}) }});
  Object.defineProperty(window, '__ORVEL_REPLY__', {{ value: (id, status, type, text, key, size) => {{
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    const headers = {{ 'Content-Type': type }};
    if (!key) return p.resolve(new Response(text, {{ status, headers }}));
    // Part after part: one is read while the next is on its way; with no high water mark the
    // stream asks for nothing before it is read. "/part" is the next part, "" all that is left.
    const part = (which) => fetch('orvel://localhost{}' + key + which).then((r) => {{
      if (!r.ok || !r.body) throw new TypeError('the answer is gone');
      return r.body.getReader();
    }});
    // The parts' sizes, as the scheme cuts them.
    const ask = (which) => {{
      asked = which ? Math.min(size, asked + (asked === 0 ? {} : {})) : size;
      const r = part(which);
      r.catch(() => {{}});
      return r;
    }};
    let asked = 0;
    let reader = ask('/part');
    let ahead = null;
    const body = new ReadableStream({{
      async pull(c) {{
        for (;;) {{
          const {{ done, value }} = await (await reader).read();
          if (!done) {{
            // Not while the first part is read: the page draws its first screen meanwhile.
            if (!ahead && asked < size && asked > {}) ahead = ask('/part');
            return c.enqueue(value);
          }}
          if (!ahead && asked < size) ahead = ask('/part');
          if (!ahead) return c.close();
          reader = ahead;
          ahead = null;
        }}
      }},
      async cancel(reason) {{
        await (await reader).cancel(reason);
        if (ahead) await (await ahead).cancel(reason);
        // The rest is taken all the same, so that the answer does not wait for the page.
        if (asked < size) await (await ask('')).cancel(reason);
      }},
    }}, {{ highWaterMark: 0 }});
    p.resolve(new Response(body, {{ status, headers: {{ ...headers, 'Content-Length': String(size) }} }}));
  }} }});
  Object.defineProperty(window, '__ORVEL_EVENT__', {{ value: (event, data) => {{
    const payload = data ? JSON.parse(data) : null;
    for (const h of listeners.get(event) ?? []) {{
      try {{ h({{ event, payload }}); }} catch (e) {{ console.error(e); }}
    }}
  }} }});
}})();)JS",
                       nonce, k_answer_path, k_answer_head, k_answer_part, k_answer_head);
}

Answer answer_of(app::CommandResult r) {
    Answer a;
    if (!r) {
        a.status = 400;
        a.body = app::error_answer_text(r.error());
    } else if (auto raw = app::raw_bytes_of(*r)) {
        a.type = std::string(raw->media_type);
        a.body = std::move(static_cast<std::vector<std::uint8_t>&>(r->get_binary()));
    } else {
        a.body = app::take_answer_text(*r);
    }
    return a;
}

void reply(long id, app::CommandResult r) {
    auto answer = std::make_shared<Answer>(answer_of(std::move(r)));
    on_main([id, answer] {
        const auto* text = std::get_if<std::string>(&answer->body);
        if (text && answer->size() <= k_inline_answer) {
            run_script(fmt::format("window.__ORVEL_REPLY__({}, {}, {}, {})", id, answer->status, js_string(answer->type),
                                   js_string(*text)));
            return;
        }
        // The bytes stay where they are; the parts the page fetches are views of them.
        auto* held = new Answer(std::move(*answer));
        const std::size_t size = held->size();
        const void* data = std::visit([](const auto& b) -> const void* { return b.data(); }, held->body);
        WaitingAnswer w{held->status, held->type,
                        std::unique_ptr<GBytes, BytesUnref>(g_bytes_new_with_free_func(
                            data, size, [](gpointer p) { delete static_cast<Answer*>(p); }, held))};
        const int status = w.status;
        const std::string type = w.type;
        std::string key = platform::random_hex(16);
        waiting_answers().insert_or_assign(key, std::move(w));
        run_script(fmt::format("window.__ORVEL_REPLY__({}, {}, {}, '', '{}', {})", id, status, js_string(type), key, size));
    });
}

// Hands the next part of a waiting answer to the page ("<key>/part"), or all that is left of it
// ("<key>"); the answer's memory goes with the stream that reads its last part.
void finish_answer(WebKitURISchemeRequest* request, std::string_view path) {
    constexpr std::string_view part_suffix = "/part";
    const bool part = path.ends_with(part_suffix);
    auto& answers = waiting_answers();
    auto it = answers.find(std::string(part ? path.substr(0, path.size() - part_suffix.size()) : path));
    if (it == answers.end()) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    WaitingAnswer& w = it->second;
    const std::size_t size = g_bytes_get_size(w.bytes.get());
    const std::size_t from = w.sent;
    const std::size_t to = part ? std::min(size, from + (from == 0 ? k_answer_head : k_answer_part)) : size;
    GBytes* bytes = g_bytes_new_from_bytes(w.bytes.get(), from, to - from);
    const int status = w.status;
    const std::string type = w.type;
    w.sent = to;
    if (to == size) answers.erase(it);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(to - from));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(to - from).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    Shell& s = *g_shell;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string body = text ? text : "";
    g_free(text);

    const char* uri = webkit_web_view_get_uri(s.view);
    bool too_deep = false;
    nlohmann::json msg = app::parse_json_bounded(body, &too_deep);
    bool from_ui = uri && std::string_view(uri).starts_with(k_origin) && msg.is_object() &&
                   msg.value("nonce", std::string()) == s.nonce && msg.contains("id") && msg["id"].is_number_integer() &&
                   msg.contains("name") && msg["name"].is_string();
    if (!from_ui) {
        app::log_warn(fmt::format("refused a bridge message from {}", uri ? uri : "an unknown page"));
        return;
    }
    long id = msg["id"].get<long>();
    std::string name = msg["name"].get<std::string>();
    if (s.trace) app::log_info(fmt::format("ipc: {}", name));
    if (too_deep) {
        // The deep part was left out while reading; the handler never sees what is left.
        reply(id, std::unexpected(fmt::format("invalid args for command `{}`: nesting deeper than {} levels", name,
                                              app::k_max_json_depth)));
        return;
    }
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    route_call(*s.core, *s.commands, name, std::move(args), config::Caller{},
               [id](app::CommandResult r) { reply(id, std::move(r)); });
}

void finish_request(WebKitURISchemeRequest* request, const protocol::ContentResponse& given) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    protocol::ContentResponse failed;
    const protocol::ContentResponse* answer = &given;
    if (given.file) {
        // The file was measured a moment ago; when it is gone or unreadable now, the answer
        // says so instead of promising bytes it cannot give.
        int fd = ::open(given.file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::lseek(fd, static_cast<off_t>(given.file->offset), SEEK_SET) < 0) {
            const int err = errno;
            ::close(fd);
            fd = -1;
            errno = err;
        }
        if (fd < 0) {
            failed = protocol::scheme_error_response(404, platform::os_error_text(errno));
            answer = &failed;
        } else {
            stream = g_unix_input_stream_new(fd, TRUE);
            length = static_cast<gint64>(given.file->length);
        }
    }
    const protocol::ContentResponse& r = *answer;
    if (!stream) {
        auto* copy = new std::string(r.body);
        GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(r.body.size());
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// WebKit reads a response's stream to its end whatever length the response gives, so a byte range
// short of the file's end goes as those bytes alone (ranges are capped, so this stays small).
void read_file_part(protocol::ContentResponse& r) {
    if (!r.file) return;
    const protocol::FileBody part = *r.file;
    int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && part.offset + part.length >= static_cast<std::uint64_t>(st.st_size)) {
        ::close(fd);
        return;
    }
    std::string bytes(fd >= 0 ? part.length : 0, '\0');
    std::size_t got = 0;
    int err = fd >= 0 ? 0 : errno;
    while (fd >= 0 && got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(part.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got < bytes.size()) {
        r = protocol::scheme_error_response(404, platform::os_error_text(err));
        return;
    }
    r.file.reset();
    r.body = std::move(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    Shell& s = *g_shell;
    std::string path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    protocol::ContentRequest cr;
    cr.method = method ? method : "GET";
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value)) cr.headers.emplace_back(name, value);
    }
    if (path.starts_with(k_answer_path)) {
        finish_answer(request, std::string_view(path).substr(k_answer_path.size()));
        return;
    }
    if (!path.starts_with("/orvel/")) {
        finish_request(request, serve_ui_file(*s.ctx, path));
        return;
    }
    cr.path = path.substr(7);
    g_object_ref(request);
    const bool slow = is_slow_content(cr.path);
    auto work = [request, cr = std::move(cr)] {
        auto r = std::make_shared<protocol::ContentResponse>(protocol::handle_content(*g_shell->core, cr));
        read_file_part(*r);
        on_main([request, r] {
            finish_request(request, *r);
            g_object_unref(request);
        });
    };
    // A comic page may wait long for its extraction; it must not hold a thread of the pool
    // the commands run on.
    if (slow) run_slow_content(std::move(work));
    else app::spawn_blocking(std::move(work));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    if (uri.starts_with(k_origin)) return FALSE;
    // Links out of the interface open in the system's handler, never inside the window.
    bool external = uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
                    uri.starts_with("tel:");
    if (external) g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The window facilities the back end's commands reach (opacity, bringing the window forward,
// the web view's version).
void install_window_hooks() {
    app::update_shell_hooks([](app::ShellHooks& h) {
        h.set_window_opacity = [](std::uint8_t alpha) {
            on_main([alpha] {
                if (g_shell && g_shell->window) gtk_widget_set_opacity(g_shell->window, alpha / 255.0);
            });
        };
        h.bring_main_window_forward = [] {
            on_main([] {
                if (!g_shell || !g_shell->window) return;
                gtk_window_deiconify(GTK_WINDOW(g_shell->window));
                gtk_widget_show(g_shell->window);
                gtk_window_present(GTK_WINDOW(g_shell->window));
            });
        };
        h.main_window_exists = [] { return g_shell && g_shell->window; };
        h.webview_version = [] {
            return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                               webkit_get_micro_version());
        };
    });
}

// Driven by WebKitWebDriver (benches and tests of the window itself): the session drives the
// main window's own view, which then must be made for it.
bool automation_wanted() {
    const char* v = std::getenv("ORVEL_AUTOMATION");
    return v && *v == '1' && std::getenv("WEBKIT_INSPECTOR_SERVER");
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "orvel-reader");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                         return g_shell ? g_shell->view : nullptr;
                     }),
                     nullptr);
}

void show_gtk_error_box(const std::string& caption, const std::string& text) {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
}

}  // namespace

bool desktop_available() {
    static const bool ok = [] {
        int argc = 0;
        char** argv = nullptr;
        bool up = gtk_init_check(&argc, &argv);
        if (up) platform::set_error_box_handler(show_gtk_error_box);
        if (up) install_gtk_clipboard();
        return up;
    }();
    return ok;
}

int run_desktop(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> app_ctx) {
    if (!desktop_available()) return 1;
    static Shell shell;
    shell.core = std::move(core);
    shell.ctx = app_ctx;
    shell.nonce = platform::random_hex(16);
    const char* trace = std::getenv("ORVEL_SHELL_TRACE");
    shell.trace = trace && *trace == '1';
    g_shell = &shell;

    // In portable mode the web view's profile (storage, cookies, caches) lives in the data
    // folder with everything else; otherwise WebKit's per-user defaults hold it.
    WebKitWebContext* ctx = nullptr;
    if (auto folders = webview_folders(app::webview_profile_folder())) {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr);
        ctx = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    } else {
        ctx = webkit_web_context_get_default();
    }
    // One page over local files: a browser's cache model keeps every cover scrolled past decoded
    // for a back button there is none of; this one keeps a moderate number of resources.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(ctx, "orvel", on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "orvel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "orvel");

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::orvel", G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "orvel");
    std::string script = bridge_script(shell.nonce);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    std::string drag = gtk::drag_region_script();
    us = webkit_user_script_new(drag.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);

    const gboolean automated = automation_wanted();
    if (automated) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                              "is-controlled-by-automation", automated, nullptr));
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) waiting_answers().clear();
                     }),
                     nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

    // The one configured window, "main".
    shell.main.settings = app_ctx->config.windows.at(0);
    gtk::create_main_window(shell.main, shell.view, app_ctx->default_window_icon);
    gtk::install_frame(shell.main);
    shell.window = shell.main.window;
    g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    ShellHandlers handlers;
    gtk::add_window_handlers(handlers, shell.main);
    gtk::add_system_handlers(handlers, shell.main);
    shell.commands = std::make_unique<ShellCommands>(app_ctx, std::move(handlers));

    int sink = app::add_event_sink([](const std::string& name, const std::string& payload) {
        std::string js = fmt::format("window.__ORVEL_EVENT__ && window.__ORVEL_EVENT__({}, {})", js_string(name),
                                     js_string(payload));
        on_main([js] { run_script(js); });
    });

    // Ended from outside (logout, kill): close the window like its button, which saves its state.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            sig,
            [](gpointer) -> gboolean {
                if (g_shell && g_shell->window) gtk::close_for_exit(g_shell->main);
                return G_SOURCE_REMOVE;
            },
            nullptr);

    install_window_hooks();
    gtk::install_tray_hooks(shell.main);
    app::run_setup_step(shell.core);

    webkit_web_view_load_uri(shell.view, "orvel://localhost/");
    gtk_widget_show_all(shell.window);
    gtk_main();
    app::remove_event_sink(sink);
    g_shell = nullptr;
    return 0;
}

}  // namespace orvel::shell
