/*
 * Builds the shell's configuration from fixed values and supplies the URL, version and policy
 * types it is made of. make_shell_settings fills one ShellSettings by value, taking its window
 * from main_window_settings, its policy from make_csp and its development address through
 * parse_url. Both parsers are strict: they return nothing at the first violation, not a partly
 * filled result. CspDirectives keeps its entries in a plain list that is scanned by name, which is
 * what preserves their order.
 */
#include "config/shell_settings.h"

#include <charconv>

#include <fmt/format.h>

#include "app/panic.h"
#include "config/csp.h"

namespace orvel::config {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Refuses a leading zero but accepts a lone "0": "10" gives 10, "010" gives nothing. A number
// beyond 64 bits, such as 18446744073709551616, passes the digit test yet makes from_chars report
// an error, so it is refused, not wrapped.
std::optional<std::uint64_t> version_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    while (true) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        // Catches two dots in a row and also a trailing dot: after "rc." the prefix removal leaves
        // nothing, so the next round finds an empty identifier.
        if (id.empty()) return false;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        // "rc.01" fails here as a pre-release, while "0rc" passes because it is not all digits.
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string Url::text() const {
    std::string out = scheme + "://" + host;
    if (port) out += fmt::format(":{}", *port);
    return out + path;
}

std::optional<Url> parse_url(std::string_view text) {
    Url u;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    u.scheme = std::string(text.substr(0, sep));
    for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (u.path.front() != '/') u.path.insert(u.path.begin(), '/');
    // Only the authority is searched: user information is refused, while "@" in a path is kept.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!port.empty()) {
            unsigned v = 0;
            auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
            if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::nullopt;
            bool is_default = (u.scheme == "http" && v == 80) || (u.scheme == "https" && v == 443);
            if (!is_default) u.port = static_cast<std::uint16_t>(v);
        }
    }
    if (host.empty()) return std::nullopt;
    u.host = std::string(host);
    for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return u;
}

std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Build metadata is cut off first because it may hold a dash: in "1.3.6+a-b" that dash must
    // not start a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = version_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

// A replaced entry keeps its position. Appending may reallocate the list, so pointers obtained
// from find must not be used after a new name is inserted.
void CspDirectives::insert(std::string name, CspSources sources) {
    for (auto& [n, s] : entries_)
        if (n == name) {
            s = std::move(sources);
            return;
        }
    entries_.emplace_back(std::move(name), std::move(sources));
}

CspSources* CspDirectives::find(std::string_view name) {
    for (auto& [n, s] : entries_)
        if (n == name) return &s;
    return nullptr;
}

const CspSources* CspDirectives::find(std::string_view name) const {
    for (const auto& [n, s] : entries_)
        if (n == name) return &s;
    return nullptr;
}

WindowSettings main_window_settings() {
    WindowSettings w;
    w.label = std::string(k_main_window_label);
    w.url = "index.html";
    w.title = std::string(k_product_name);
    w.width = 1280;
    w.height = 820;
    w.min_width = 900;
    w.min_height = 600;
    w.center = true;
    w.decorations = false;
    return w;
}

ShellSettings make_shell_settings() {
    ShellSettings s;
    s.product_name = std::string(k_product_name);
    s.version = std::string(k_version_text);
    s.identifier = std::string(k_identifier);
    s.windows.push_back(main_window_settings());
    s.security.csp = make_csp();
    auto dev = parse_url("http://localhost:1420/");
    if (!dev) app::panic("the development address does not parse");
    s.build.dev_url = std::move(dev);
    s.build.frontend_dist = "../dist";
    s.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    return s;
}

}  // namespace orvel::config
