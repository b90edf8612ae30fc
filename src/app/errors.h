#pragma once
#include <string>
#include <string_view>

namespace orvel::app {

// The failure path of every command: logs WARN "command failed: {}" and answers the text
// translated for the user.
std::string command_error(std::string_view message);

// Maps an error text to the user's language.
std::string localize_error(std::string_view message);

}  // namespace orvel::app
