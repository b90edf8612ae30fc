#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The parts of the application's own commands (app/commands.h) that are plain functions.
namespace orvel::app {

// The window alpha for an opacity: clamped to 0.3..1, times 255, rounded half away from zero.
std::uint8_t opacity_alpha(double opacity);

// The log level of an interface entry: "warn" → WARN, "error" → ERROR, anything else INFO.
const char* frontend_log_level(std::string_view level);

// The first `limit` Unicode scalar values of a UTF-8 text, never cut inside one.
std::string_view first_scalars(std::string_view text, std::size_t limit);

}  // namespace orvel::app
