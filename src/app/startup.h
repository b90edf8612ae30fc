#pragma once
#include <memory>
#include <string>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::app {

// Ends start-up: logs "fatal: {}", shows the translated message box, writes the text to
// standard error and exits with code 1.
[[noreturn]] void fatal_exit(const std::string& message);

// The command-line arguments (after the program's own path) that name an existing folder or
// a file of a known format, in order and unchanged.
std::vector<std::string> launch_paths_from_args(const std::vector<std::string>& args);

// Start-up up to the shell: folders, log and panic hook, database, Core, launch paths.
// A failure that must stop the program ends in fatal_exit.
std::shared_ptr<core::Core> start_backend(const std::vector<std::string>& args);

// The platform named in the start-up line ("linux x86_64").
std::string platform_description();

}  // namespace orvel::app
