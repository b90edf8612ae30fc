#pragma once
// The window-state file ".window-state.json": size, position and maximised state per window
// label, in logical pixels. Saved and restored by the shell only; the interface can't call it.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel::shell {

struct WindowState {
    double width = 0;
    double height = 0;
    std::optional<double> x;  // absent where the desktop does not report positions
    std::optional<double> y;
    bool maximized = false;
    bool operator==(const WindowState&) const = default;
};

// The file in the per-user data folder named after the identifier (in portable mode too).
std::filesystem::path window_state_file();

// The saved state of one window; nothing when the file is missing, unreadable, too large or
// holds no usable entry for the label.
std::optional<WindowState> load_window_state(const std::filesystem::path& file, std::string_view label);

// Writes the state of one window, keeping the other windows' entries; the file is replaced
// whole (written beside it, then renamed), so a crash never leaves half a file. Answers false
// when it cannot write.
bool save_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& state);

}  // namespace orvel::shell
