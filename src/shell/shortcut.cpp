/*
 * Splits a shortcut at each "+" and sorts every part, lower-cased, into a modifier tag or the one
 * key. Tags are appended in the order they arrive and the key is put last, so
 * "CommandOrControl+Shift+Space" collects "<Control>", then "<Shift>", then "space". Anything that
 * cannot be placed ends the parse with nothing, so a caller never receives a partial accelerator.
 */
#include "shell/shortcut.h"

#include <array>
#include <utility>

namespace orvel::shell {

namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects a part already in lower case, since the comparison is exact. Several names share one
// tag, which is what gtk_accelerator relies on to spot duplicates.
std::optional<std::string_view> modifier(const std::string& part) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> mods{{
        {"ctrl", "<Control>"},
        {"control", "<Control>"},
        {"commandorcontrol", "<Control>"},
        {"cmdorctrl", "<Control>"},
        {"commandorctrl", "<Control>"},
        {"cmdorcontrol", "<Control>"},
        {"alt", "<Alt>"},
        {"option", "<Alt>"},
        {"shift", "<Shift>"},
        {"super", "<Super>"},
        {"meta", "<Super>"},
        {"cmd", "<Super>"},
        {"command", "<Super>"},
        {"altgr", "<Mod5>"},
    }};
    for (const auto& [name, accel] : mods)
        if (part == name) return accel;
    return std::nullopt;
}

// The tests run from the most specific shape to the table, and each checks the length before it
// indexes. "KeyP" gives "p", "Digit7" gives "7" and "Numpad7" gives "KP_7".
std::optional<std::string> key_name(std::string_view part) {
    std::string l = lower(part);
    if (l.size() == 4 && l.starts_with("key") && l[3] >= 'a' && l[3] <= 'z') return std::string(1, l[3]);
    if (l.size() == 6 && l.starts_with("digit") && l[5] >= '0' && l[5] <= '9') return std::string(1, l[5]);
    if (l.size() == 7 && l.starts_with("numpad") && l[6] >= '0' && l[6] <= '9') return "KP_" + std::string(1, l[6]);
    if (l.size() == 1 && ((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= '0' && l[0] <= '9'))) return l;
    // A lone "f" has already been answered as a letter, so two or three characters starting with
    // "f" can only be a function key; no table name has that shape. "F12" builds n = 1, then 12;
    // "F0", "F25" and "Fn" give nothing, and "F05" becomes "F5".
    if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
        int n = 0;
        for (size_t i = 1; i < l.size(); ++i) {
            if (l[i] < '0' || l[i] > '9') return std::nullopt;
            n = n * 10 + (l[i] - '0');
        }
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 40> keys{{
        {"space", "space"},
        {"enter", "Return"},
        {"return", "Return"},
        {"tab", "Tab"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
        {"plus", "plus"},
        {"equal", "equal"},
        {"minus", "minus"},
        {"comma", "comma"},
        {"period", "period"},
        {"slash", "slash"},
        {"backslash", "backslash"},
        {"semicolon", "semicolon"},
        {"quote", "apostrophe"},
        {"backquote", "grave"},
        {"bracketleft", "bracketleft"},
        {"bracketright", "bracketright"},
        {"mediaplaypause", "XF86AudioPlay"},
        {"mediastop", "XF86AudioStop"},
        {"mediatracknext", "XF86AudioNext"},
        {"mediatrackprevious", "XF86AudioPrev"},
        {"audiovolumeup", "XF86AudioRaiseVolume"},
        {"audiovolumedown", "XF86AudioLowerVolume"},
        {"audiovolumemute", "XF86AudioMute"},
    }};
    for (const auto& [name, sym] : keys)
        if (l == name) return std::string(sym);
    return std::nullopt;
}

}  // namespace

// Each pass takes the text up to the next "+" and cuts it off the front. Spaces around a part are
// dropped, so "Ctrl + A" reads like "Ctrl+A" and gives "<Control>a".
std::optional<std::string> gtk_accelerator(std::string_view shortcut) {
    std::string mods;
    std::optional<std::string> key;
    while (true) {
        auto plus = shortcut.find('+');
        // "Ctrl++" names the plus key.
        std::string_view part = shortcut.substr(0, plus);
        // An empty part whose "+" is the last character is the plus key itself. After "Ctrl" is
        // taken from "Ctrl++", "+" remains: plus is 0 and the size 1, so the part becomes "+" and
        // the loop ends after this pass.
        if (part.empty() && plus != std::string_view::npos && plus + 1 == shortcut.size()) {
            part = "+";
            plus = std::string_view::npos;
        }
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        // Rejects "Ctrl+" and "Ctrl++A", where a separator has no name beside it.
        if (part.empty()) return std::nullopt;
        std::string l = lower(part);
        if (auto m = modifier(l)) {
            // Compares tags, not names, so "Ctrl+Control+A" yields a single "<Control>".
            if (mods.find(*m) == std::string::npos) mods += *m;
        } else {
            // A second key makes the shortcut invalid: "A+B" gives nothing.
            if (key) return std::nullopt;
            key = part == "+" ? std::optional<std::string>("plus") : key_name(part);
            if (!key) return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        shortcut.remove_prefix(plus + 1);
    }
    // Only modifiers were named, as in "Ctrl+Shift".
    if (!key) return std::nullopt;
    return mods + *key;
}

}  // namespace orvel::shell
