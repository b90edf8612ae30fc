/*
 * Routes named commands with JSON arguments to their handlers and checks permission before a
 * command runs. route_call sends names starting with "plugin:" to ShellCommands::call and the
 * others, after the same check, to app::dispatch. ShellCommands looks first in the table its host
 * supplied and then in the common one, and run_handler turns a handler's exceptions into error
 * replies. The argument readers are shared with host handlers and report bad input through
 * args.fail, which such a handler leaves to run_handler. browser_shell_handlers builds a host
 * table of fixed answers for running without a desktop window.
 */
#include "shell/shell_commands.h"

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/log.h"
#include "app/panic.h"
#include "config/app_context.h"
#include "util/failure.h"

namespace orvel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

app::CommandResult ok(json v = nullptr) { return v; }

// {"Logical": {...}}, {"Physical": {...}}, {"type": "...", "data": {...}} or the bare object.
std::pair<const json*, bool> unwrap_unit(const json& v) {
    // The pointer returned leads into v, so v must outlive it; the flag is true for physical
    // pixels. {"Physical": {"width": 800}} gives the inner object and true, while a bare {"width":
    // 800} gives v itself and false. A "type" without "data" is treated as a bare object.
    if (v.is_object()) {
        if (auto it = v.find("Logical"); it != v.end()) return {&*it, false};
        if (auto it = v.find("Physical"); it != v.end()) return {&*it, true};
        if (auto t = v.find("type"); t != v.end() && t->is_string()) {
            auto d = v.find("data");
            if (d != v.end()) return {&*d, *t == "Physical"};
        }
    }
    return {&v, false};
}

// The key names the argument to blame in the error. Infinity and NaN are refused because callers
// round these numbers to integers, which has no meaningful result for them.
double field(const app::Args& args, std::string_view key, const json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_number()) args.fail(key, fmt::format("expected a number `{}`", name));
    double v = it->get<double>();
    if (!std::isfinite(v)) args.fail(key, fmt::format("`{}` is not finite", name));
    return v;
}

std::string path_text(const fs::path& p) { return p.string(); }

ShellHandlers common_handlers(const config::AppContext& ctx) {
    ShellHandlers h;
    // Copied into the handlers, so these don't depend on how long ctx lives.
    std::string name = ctx.package_info.name;
    std::string version = ctx.package_info.version.text();
    std::string identifier = ctx.config.identifier;
    h["plugin:app|name"] = [name](const app::Args&, app::Reply r) { r(ok(name)); };
    h["plugin:app|version"] = [version](const app::Args&, app::Reply r) { r(ok(version)); };
    h["plugin:app|identifier"] = [identifier](const app::Args&, app::Reply r) { r(ok(identifier)); };
    // The program runs from its build, not from an installer package.
    h["plugin:app|bundle_type"] = [](const app::Args&, app::Reply r) { r(ok()); };
    h["plugin:app|supports_multiple_windows"] = [](const app::Args&, app::Reply r) { r(ok(false)); };

    static std::atomic<std::uint64_t> next_listener{1};
    // The event name is read only to check the argument. The reply is a fresh id, unique in the
    // process and starting at 1; no listener is recorded here, so unlisten has nothing to remove.
    h["plugin:event|listen"] = [](const app::Args& a, app::Reply r) {
        a.text("event");
        r(ok(next_listener++));
    };
    h["plugin:event|unlisten"] = [](const app::Args& a, app::Reply r) {
        a.text("event");
        r(ok());
    };
    // Serves both emit and emit_to; a target given to emit_to is not read, so the two behave
    // alike.
    auto emit = [](const app::Args& a, app::Reply r) {
        std::string event = a.text("event");
        if (event.empty()) a.fail("event", "the event name is empty");
        app::emit(event, a.value("payload"));
        r(ok());
    };
    h["plugin:event|emit"] = emit;
    h["plugin:event|emit_to"] = emit;

    h["plugin:path|basename"] = [](const app::Args& a, app::Reply r) {
        fs::path p(a.text("path"));
        std::string base = p.filename().string();
        // A trailing slash leaves the filename empty: "/books/new/" is retried through its parent
        // and gives "new", while "/" still gives nothing and fails. The extension is cut as plain
        // text, so "a.epub" with ".epub" gives "a", but with "epub" gives "a.".
        if (base.empty()) base = fs::path(a.text("path")).parent_path().filename().string();
        if (base.empty()) throw Failure("Couldn't get the basename");
        if (auto ext = a.opt_text("ext"); ext && base.ends_with(*ext)) base.resize(base.size() - ext->size());
        r(ok(base));
    };
    h["plugin:path|dirname"] = [](const app::Args& a, app::Reply r) {
        fs::path p(a.text("path"));
        if (!p.has_parent_path()) throw Failure("Couldn't get the parent directory");
        r(ok(path_text(p.parent_path())));
    };
    h["plugin:path|extname"] = [](const app::Args& a, app::Reply r) {
        auto ext = fs::path(a.text("path")).extension().string();
        // The extension includes its dot: "a.tar.gz" gives "gz", while "name." has only the dot
        // and ".profile" has no extension, so both fail.
        if (ext.size() < 2) throw Failure("Couldn't get the extension of the file");
        r(ok(ext.substr(1)));
    };
    h["plugin:path|is_absolute"] = [](const app::Args& a, app::Reply r) { r(ok(fs::path(a.text("path")).is_absolute())); };
    h["plugin:path|join"] = [](const app::Args& a, app::Reply r) {
        fs::path out;
        // An absolute part replaces what came before it: "/a" and "/b" give "/b". Normalizing
        // works on the text alone, so "a" and "../b" give "b" without looking at the disk.
        for (const auto& p : a.texts("paths")) out /= p;
        r(ok(path_text(out.lexically_normal())));
    };
    h["plugin:path|normalize"] = [](const app::Args& a, app::Reply r) {
        r(ok(path_text(fs::path(a.text("path")).lexically_normal())));
    };
    h["plugin:path|resolve"] = [](const app::Args& a, app::Reply r) {
        // Starting from the current directory makes relative parts absolute; an absolute part
        // still replaces it.
        fs::path out = fs::current_path();
        for (const auto& p : a.texts("paths")) out /= p;
        r(ok(path_text(out.lexically_normal())));
    };
    return h;
}

// The handler gets a copy of reply, so the catch blocks can still answer. A handler must not throw
// after replying, or a second reply would follow. ArgError and Failure texts go out unchanged;
// other exceptions are logged and marked as internal. The Args object ends with this call, so a
// handler that replies later must not keep a reference to it.
void run_handler(const ShellHandler& h, std::string_view key, const json& args, app::Reply reply) {
    try {
        app::Args a(key, args);
        h(a, reply);
    } catch (const app::ArgError& e) {
        reply(std::unexpected(std::string(e.what())));
    } catch (const Failure& e) {
        reply(std::unexpected(std::string(e.what())));
    } catch (const std::exception& e) {
        app::log_current_exception();
        reply(std::unexpected(fmt::format("internal error: {}", e.what())));
    }
}

}  // namespace

bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

std::string not_supported(std::string_view key) { return fmt::format("Command {} is not supported by this shell", key); }

SizeArg size_arg(const app::Args& args, std::string_view key) {
    const json& v = args.any(key);
    auto [o, physical] = unwrap_unit(v);
    if (!o->is_object()) args.fail(key, "expected a size");
    SizeArg s{field(args, key, *o, "width"), field(args, key, *o, "height"), physical};
    // Zero is allowed here; a caller that needs a positive size must see to it.
    if (s.width < 0 || s.height < 0) args.fail(key, "a size is never negative");
    return s;
}

std::optional<SizeArg> opt_size_arg(const app::Args& args, std::string_view key) {
    // Only a missing argument gives nullopt; one that is present but malformed still fails.
    if (!args.has(key)) return std::nullopt;
    return size_arg(args, key);
}

PositionArg position_arg(const app::Args& args, std::string_view key) {
    const json& v = args.any(key);
    auto [o, physical] = unwrap_unit(v);
    if (!o->is_object()) args.fail(key, "expected a position");
    // Negative values are allowed, since a monitor may lie left of or above the origin.
    return {field(args, key, *o, "x"), field(args, key, *o, "y"), physical};
}

std::vector<std::string> shortcut_args(const app::Args& args) {
    if (args.has("shortcuts")) return args.texts("shortcuts");
    return {args.text("shortcut")};
}

// Returns a reference into args or to whole, so both must outlive its use.
const json& dialog_options(const app::Args& args, const json& whole) {
    const json& o = args.value("options");
    return o.is_object() ? o : whole;
}

// The common table is built from ctx_ because ctx has been moved from by then; ctx_ must therefore
// be declared before common_ in the class.
ShellCommands::ShellCommands(std::shared_ptr<const config::AppContext> ctx, ShellHandlers host)
    : ctx_(std::move(ctx)), host_(std::move(host)), common_(common_handlers(*ctx_)) {}

ShellCommands::~ShellCommands() = default;

void ShellCommands::call(std::string_view key, const json& args, const config::Caller& caller,
                         app::Reply reply) const {
    const auto& cap = ctx_->permissions.resolved;
    // Checked before any lookup, so a refused command gets the refusal whether or not a handler
    // exists.
    if (auto refused = config::check_command(cap, key, caller)) {
        reply(std::unexpected(*refused));
        return;
    }
    // Arguments that aren't an object, such as null, become an empty one. The reference keeps the
    // temporary alive until this function returns.
    const json& a = args.is_object() ? args : json::object();
    if (key == "plugin:opener|open_url") {
        // The scope is the opener's, checked before the shell opens anything.
        try {
            // This runs outside run_handler, so a bad argument has to be caught and answered here.
            app::Args parsed(key, a);
            std::string url = parsed.text("url");
            std::optional<std::string> with = parsed.opt_text("with");
            if (auto refused = config::check_open_url(cap, url, with)) {
                reply(std::unexpected(*refused));
                return;
            }
        } catch (const app::ArgError& e) {
            reply(std::unexpected(std::string(e.what())));
            return;
        }
    }
    // The host's table comes first, so a host can replace a common command.
    if (auto it = host_.find(key); it != host_.end()) return run_handler(it->second, key, a, std::move(reply));
    if (auto it = common_.find(key); it != common_.end()) return run_handler(it->second, key, a, std::move(reply));
    reply(std::unexpected(not_supported(key)));
}

void route_call(core::Core& core, const ShellCommands& shell, std::string_view name, json args,
                const config::Caller& caller, app::Reply reply) {
    if (is_shell_command(name)) return shell.call(name, args, caller, std::move(reply));
    if (auto refused = config::check_command(shell.context().permissions.resolved, name, caller)) {
        reply(std::unexpected(*refused));
        return;
    }
    app::dispatch(core, name, std::move(args), std::move(reply));
}

ShellHandlers browser_shell_handlers() {
    ShellHandlers h;
    // Each handler keeps its own copy of the fixed answer.
    auto value = [](json v) { return [v](const app::Args&, app::Reply r) { r(ok(v)); }; };
    auto unavailable = [](std::string key) {
        return [key](const app::Args&, app::Reply r) {
            r(std::unexpected(fmt::format("{} is not available in the browser", key)));
        };
    };
    for (const char* q : {"is_maximized", "is_minimized", "is_fullscreen", "is_always_on_top", "is_decorated"})
        h[fmt::format("plugin:window|{}", q)] = value(false);
    for (const char* q : {"is_visible", "is_focused", "is_enabled", "is_resizable", "is_maximizable",
                          "is_minimizable", "is_closable"})
        h[fmt::format("plugin:window|{}", q)] = value(true);
    h["plugin:window|scale_factor"] = value(1.0);
    h["plugin:window|inner_size"] = value({{"width", 1280}, {"height", 820}});
    h["plugin:window|outer_size"] = value({{"width", 1280}, {"height", 820}});
    h["plugin:window|inner_position"] = value({{"x", 0}, {"y", 0}});
    h["plugin:window|outer_position"] = value({{"x", 0}, {"y", 0}});
    h["plugin:window|title"] = value("Orvel Reader");
    h["plugin:window|theme"] = value(nullptr);
    // Acknowledged with null and otherwise ignored, so a caller doesn't get an error for them.
    for (const char* c : {"center", "close", "hide", "maximize", "minimize", "set_always_on_top", "set_decorations",
                          "set_focus", "set_min_size", "set_position", "set_size", "show", "start_dragging",
                          "toggle_maximize", "internal_toggle_maximize", "unmaximize"})
        h[fmt::format("plugin:window|{}", c)] = value(nullptr);
    h["plugin:webview|set_webview_zoom"] = value(nullptr);
    // These fail openly instead of pretending to succeed, with a text such as "plugin:dialog|open
    // is not available in the browser".
    for (const char* k : {"plugin:window|set_fullscreen", "plugin:dialog|open", "plugin:dialog|save",
                          "plugin:dialog|message", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                          "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
                          "plugin:global-shortcut|is_registered", "plugin:webview|internal_toggle_devtools"})
        h[k] = unavailable(k);
    h["plugin:app|shell_version"] = value("browser bridge");
    return h;
}

}  // namespace orvel::shell
