#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::app {

// Takes part in single instance for this data folder. Answers the exit code when this process
// must end: 0 when another instance runs and has received this launch's arguments, 1 (after
// telling the user) when another instance holds the library but did not answer. Nothing when
// this is the running instance; later launches then reach on_second_instance.
std::optional<int> hand_over_to_running_instance(const core::Core& core);

// A later launch's arguments (its program path first) reached the running instance: the main
// window comes forward and the usable paths go to the interface as `app://open-files`.
void on_second_instance(const std::vector<std::string>& args, const std::string& current_folder);

// The name under which instances of one data folder find each other.
std::string single_instance_key(const std::string& data_folder);

}  // namespace orvel::app
