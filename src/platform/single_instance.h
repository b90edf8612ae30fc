#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// One running instance per user and data folder: a lock file and a Unix-domain socket in a
// folder only the user can enter. A later launch hands its argument list to the running one.
namespace orvel::platform {

struct LaunchRequest {
    std::vector<std::string> args;  // the later launch's program path first, then its arguments
    std::string current_folder;
};

enum class InstanceRole {
    Primary,     // this process holds the lock; later launches reach the handler
    HandedOver,  // another instance runs and has received this launch's request
    Alone,       // the facility could not be used; this process runs on its own
    Unreachable, // another instance holds the lock but did not take the request: this
                 // process must end rather than run beside it
};

using LaunchHandler = std::function<void(LaunchRequest)>;

// Takes part in single instance under `key` (file-name safe) inside `folder`. As the primary
// instance, the handler runs on a background thread once per later launch, for the life of
// the process. As a later launch, sends `mine` and waits until the running instance has it;
// a hand-over that fails is tried again for `patience`, and the lock is taken over when the
// running instance ends meanwhile.
InstanceRole claim_single_instance(const std::filesystem::path& folder, const std::string& key,
                                   const LaunchRequest& mine, LaunchHandler handler,
                                   std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace orvel::platform
