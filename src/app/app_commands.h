#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

// The application shell's own commands: locale, the interface's log entries, the window's
// opacity, the log folder, the launch paths and the diagnostics report.
namespace orvel::app {

CommandResult set_app_locale(core::Core& core, const Args& args);
CommandResult log_frontend(core::Core& core, const Args& args);
CommandResult set_window_opacity(core::Core& core, const Args& args);
CommandResult open_log_folder(core::Core& core, const Args& args);
CommandResult take_launch_files(core::Core& core, const Args& args);
CommandResult diagnostics(core::Core& core, const Args& args);

// The window alpha for an opacity: clamped to 0.3..1, times 255, rounded half away from zero.
std::uint8_t opacity_alpha(double opacity);

// The log level of an interface entry: "warn" → WARN, "error" → ERROR, anything else INFO.
const char* frontend_log_level(std::string_view level);

// The first `limit` Unicode scalar values of a UTF-8 text, never cut inside one.
std::string_view first_scalars(std::string_view text, std::size_t limit);

}  // namespace orvel::app
