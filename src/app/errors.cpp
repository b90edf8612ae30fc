#include "app/errors.h"

#include <fmt/format.h>

#include "app/log.h"

namespace orvel::app {

std::string command_error(std::string_view message) {
    log_warn(fmt::format("command failed: {}", message));
    return localize_error(message);
}

std::string localize_error(std::string_view message) { return std::string(message); }

}  // namespace orvel::app
