#pragma once
#include <string>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::app {

// Takes part in single instance for this data folder. Answers true when another instance
// runs and has received this launch's arguments: the process then ends with exit code 0.
// Otherwise this is the running instance, and later launches reach on_second_instance.
bool hand_over_to_running_instance(const core::Core& core);

// A later launch's arguments (its program path first) reached the running instance: the main
// window comes forward and the usable paths go to the interface as `app://open-files`.
void on_second_instance(const std::vector<std::string>& args, const std::string& current_folder);

// The name under which instances of one data folder find each other.
std::string single_instance_key(const std::string& data_folder);

}  // namespace orvel::app
