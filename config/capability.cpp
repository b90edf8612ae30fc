/*
 * Decides which shell commands a page may call and which addresses the opener may open. One table
 * of areas and commands feeds both the resolved grants, which the checks look up, and the
 * permission catalogue, which lists the same commands under permission names. The checks work on a
 * capability passed in by the caller and change nothing. They return no value when the call may go
 * ahead and the refusal text when it may not, and whatever matches no allowed entry is refused.
 */
#include "config/capability.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace orvel::config {

namespace {

struct AreaGrants {
    std::string_view area;
    std::vector<std::string_view> commands;
};

// The shell's default grants of its core areas, the dialog's and opener's defaults, and the
// single window, web-view and global-shortcut grants, resolved.
const std::vector<AreaGrants>& granted_commands() {
    // Built once, on first use. The views point at string literals, so they stay valid for the
    // whole run. A command added here is both granted to the main window and listed in the
    // catalogue.
    static const std::vector<AreaGrants> grants = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size"}},
        {"window",
         {// queries and the double-click toggle
          "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
          // changes
          "center", "close", "hide", "maximize", "minimize", "set_always_on_top", "set_decorations", "set_focus",
          "set_fullscreen", "set_min_size", "set_position", "set_size", "show", "start_dragging", "toggle_maximize",
          "unmaximize"}},
    };
    return grants;
}

// An empty list of patterns matches nothing, so a grant without web-view patterns depends on its
// window patterns alone.
bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& p : patterns)
        if (glob_match(p, text)) return true;
    return false;
}

// A grant serves either the application's own content or remote pages, not both. The address is
// looked at just for remote callers.
bool origin_matches(const CommandGrant& g, const Caller& c) {
    if (c.local) return g.local;
    return !g.local && glob_match(g.remote_url, c.url);
}

// The origin must match, but of the two labels one is enough: a grant for window "main" covers a
// web view of any label inside it.
bool grant_matches(const CommandGrant& g, const Caller& c) {
    return origin_matches(g, c) && (any_glob(g.webviews, c.webview) || any_glob(g.windows, c.window));
}

// An entry without a "url" value matches no address, so in the deny list it refuses nothing.
bool scope_matches(const ScopeEntry& e, std::string_view url) {
    auto it = e.values.find("url");
    return it != e.values.end() && glob_match(it->second, url);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point for the last "*".
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star starts out matching nothing; mark remembers where in the text it began, so
            // that it can be widened later.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes behind it.
            // For "a*bc" against "abbc", the c meets the second b, so the star takes the first b
            // and "bc" then fits the rest. Going back to the last star is enough, because an
            // earlier one could gain nothing by being longer.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so the pattern must be as well: "abc" against "ab" stops at 2 of 3
    // and fails.
    return p == pattern.size();
}

ResolvedCapability main_capability() {
    ResolvedCapability cap;
    // In field order: window "main", no web-view patterns, local content, no remote address, no
    // scope. As this is the one grant handed out, a remote page matches none of the commands.
    const CommandGrant grant{{"main"}, {}, true, {}, std::nullopt};
    for (const auto& area : granted_commands())
        for (auto cmd : area.commands) cap.allowed[fmt::format("plugin:{}|{}", area.area, cmd)].push_back(grant);
    Scope opener;
    // The patterns fix the scheme and leave the rest open, so a file: address matches none of them
    // and is refused. No denied entries are added.
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{{"url", url}}});
    cap.global_scopes.emplace("opener", std::move(opener));
    return cap;
}

// Denials are checked before grants, so a command found in both maps is refused.
std::optional<std::string> check_command(const ResolvedCapability& cap, std::string_view key, const Caller& caller) {
    auto refused = [&] { return fmt::format("Command {} not allowed by ACL", key); };
    // A remote caller does not return here but goes on to the lookups. The keys made by
    // main_capability all begin with "plugin:", so with that capability its call ends in a
    // refusal.
    if (!key.starts_with("plugin:") && caller.local) return std::nullopt;
    // Window and web-view labels play no part in a denial: one for local content stops the command
    // in every local window.
    if (auto it = cap.denied.find(key); it != cap.denied.end())
        for (const auto& g : it->second)
            if (origin_matches(g, caller)) return refused();
    auto it = cap.allowed.find(key);
    if (it == cap.allowed.end()) return refused();
    for (const auto& g : it->second)
        if (grant_matches(g, caller)) return std::nullopt;
    return refused();
}

std::optional<std::string> check_open_url(const ResolvedCapability& cap, std::string_view url,
                                          const std::optional<std::string>& with) {
    auto refused = [&] {
        return with ? fmt::format("Not allowed to open url {} with {}", url, *with)
                    : fmt::format("Not allowed to open url {}", url);
    };
    auto it = cap.global_scopes.find("opener");
    // Without an "opener" scope nothing may be opened; a missing entry does not mean there is no
    // restriction.
    if (it == cap.global_scopes.end() || with) return refused();
    // Denied patterns come first, so one of them wins over an allowed pattern that matches the
    // same address.
    for (const auto& e : it->second.deny)
        if (scope_matches(e, url)) return refused();
    for (const auto& e : it->second.allow)
        if (scope_matches(e, url)) return std::nullopt;
    return refused();
}

PermissionCatalogue permission_catalogue() {
    PermissionCatalogue cat;
    // Must come before the loop, which adds the name of each area's set to the first entry under
    // "core".
    cat["core"].push_back({"core:default", {}});
    for (const auto& area : granted_commands()) {
        PermissionSet set{fmt::format("{}:default", area.area), {}};
        for (auto cmd : area.commands) {
            std::string name(cmd);
            // Permission names use hyphens where commands use underscores: "open_url" in the area
            // "opener" becomes "opener:allow-open-url".
            for (auto& ch : name)
                if (ch == '_') ch = '-';
            set.permissions.push_back(fmt::format("{}:allow-{}", area.area, name));
        }
        // The set is moved away here, so the next line builds its name again from the area.
        cat[std::string(area.area)].push_back(std::move(set));
        cat["core"].front().permissions.push_back(fmt::format("{}:default", area.area));
    }
    // Window-state persistence runs from the back end only; its area grants nothing.
    cat["window-state"].push_back({"window-state:default", {}});
    return cat;
}

}  // namespace orvel::config
