#pragma once
// The shell configuration compiled into the program: identity, the main window, the content
// security policy, the development and packaging values. Nothing here is read from a file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::config {

inline constexpr std::string_view k_product_name = "Orvel Reader";
inline constexpr std::string_view k_version_text = "1.3.6";
inline constexpr std::string_view k_identifier = "com.orvel.reader";
inline constexpr std::string_view k_main_window_label = "main";
inline constexpr std::string_view k_window_state_file = ".window-state.json";

// A URL as the configuration keeps it (http and https with a host only).
struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;  // at least "/"
    std::string text() const;
};
// Parses an absolute http(s) URL; nothing for anything else.
std::optional<Url> parse_url(std::string_view text);

// A semantic version (Semantic Versioning 2.0.0).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    std::string text() const;
    bool operator==(const SemVer&) const = default;
};
// Three dot-separated numbers without leading zeros, an optional pre-release after "-" and
// build metadata after "+"; nothing else.
std::optional<SemVer> parse_semver(std::string_view text);

// One window the shell opens at start. Sizes are logical pixels of the client area.
struct WindowSettings {
    std::string label;
    std::string url = "index.html";
    std::string title;
    bool create = true;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool incognito = false;
    std::optional<bool> devtools;
};

// The main window: 1280 x 820, at least 900 x 600, centred, without the system's frame (the
// interface draws its own title bar with drag regions).
WindowSettings main_window_settings();

// A directive's sources: one text with the sources separated by single spaces, or a list.
using CspSources = std::variant<std::string, std::vector<std::string>>;

// The content security policy: directive name -> sources. Insertion order is kept; inserting
// a name that is present replaces its value.
class CspDirectives {
public:
    void insert(std::string name, CspSources sources);
    CspSources* find(std::string_view name);
    const CspSources* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, CspSources>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, CspSources>> entries_;
};

struct AssetProtocol {
    std::vector<std::string> scope;  // allowed paths
    bool enable = false;
};

struct SecuritySettings {
    std::optional<CspDirectives> csp;
    std::optional<CspDirectives> dev_csp;
    bool freeze_prototype = false;
    // When true the shell must not add its hashes and nonces to the policy.
    bool disable_csp_modification = false;
    AssetProtocol asset_protocol;
    std::string pattern = "direct";  // the page calls the shell's bridge directly
    std::vector<std::string> capabilities;
    std::optional<std::map<std::string, std::string>> headers;
};

struct BuildSettings {
    std::optional<Url> dev_url;
    std::optional<std::string> frontend_dist;
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::string targets = "all";
};

struct ShellSettings {
    std::optional<std::string> product_name;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool tray_icon = false;  // the shell makes no tray icon of its own
    bool with_global_script = false;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, std::string> plugins;  // plugin name -> its settings as JSON text
};

// The configuration as the program is built; panics if a fixed text fails to parse.
ShellSettings make_shell_settings();

}  // namespace orvel::config
