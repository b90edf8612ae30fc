/*
 * Runs the commands that concern the application itself rather than its books. Each handler reads
 * its arguments through Args, which throws on bad input, then acts through the core, the platform
 * or the shell hooks. The hooks may be empty, so they are tested before use. Commands with nothing
 * to report answer null.
 */
#include "app/app_commands.h"
#include "app/commands.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/shell_hooks.h"
#include "core/core.h"
#include "platform/platform.h"
#include "util/failure.h"

namespace orvel::app {

namespace fs = std::filesystem;

// Opacity 0.5 gives 127.5 and so 128; 0.2 is raised to 0.3 and gives 77, the lowest alpha
// returned.
std::uint8_t opacity_alpha(double opacity) {
    double clamped = std::clamp(opacity, 0.3, 1.0);
    return static_cast<std::uint8_t>(std::lround(clamped * 255.0));
}

const char* frontend_log_level(std::string_view level) {
    if (level == "warn") return "WARN";
    if (level == "error") return "ERROR";
    return "INFO";
}

std::string_view first_scalars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each scalar value starts with a byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut waits for the start of the next scalar: with limit 2, "aéb" is cut at byte
            // 3, after both bytes of é.
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

CommandResult set_app_locale(core::Core&, const Args& args) {
    std::string locale = args.text("locale");
    // The locale changes before the refresh, so that a menu rebuilt by the hook can use the new
    // one.
    set_current_locale(std::move(locale));
    if (auto refresh = shell_hooks().refresh_tray_menu) refresh();
    return nullptr;
}

CommandResult log_frontend(core::Core&, const Args& args) {
    std::string level = args.text("level");
    std::string message = args.text("message");
    // The cap bounds the size of one log entry, whatever the interface sends.
    log_line(frontend_log_level(level), "[ui] " + std::string(first_scalars(message, 8000)));
    return nullptr;
}

CommandResult set_window_opacity(core::Core&, const Args& args) {
    // An empty hook is reported before the opacity is read.
    auto set = shell_hooks().set_window_opacity;
    if (!set) throw Failure("this call did not come from a window");
    double opacity = args.number("opacity");
    set(opacity_alpha(opacity));
    return nullptr;
}

CommandResult open_log_folder(core::Core& core, const Args&) {
    fs::path logs = core.folders().data / "logs";
    std::error_code ec;
    // With the error code a failed creation does not throw, and opening is still tried.
    fs::create_directories(logs, ec);
    if (auto err = platform::open_folder_in_file_manager(logs)) throw ReplyText(*err);
    return nullptr;
}

CommandResult take_launch_files(core::Core& core, const Args&) {
    // Starting from an array makes no files answer [] rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& p : core.take_launch_files()) out.push_back(std::move(p));
    return out;
}

}  // namespace orvel::app
