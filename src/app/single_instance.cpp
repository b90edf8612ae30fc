/*
 * Decides at launch whether this process goes on or ends, by claiming a name derived from its data
 * folder. The role that comes back is turned into no value (go on) or an exit code. Later launches
 * arrive through the callback passed with the claim.
 */
#include "app/single_instance.h"

#include <cstdint>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/data_dirs.h"
#include "app/events.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/panic.h"
#include "app/shell_hooks.h"
#include "app/startup.h"
#include "core/core.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

namespace orvel::app {

namespace fs = std::filesystem;

std::string single_instance_key(const std::string& data_folder) {
    // FNV-1a: stable across builds, so that every version finds the running one.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Bytes are read as unsigned, since a sign-extended byte above 127 would change the hash. An
    // empty path leaves the start value, cbf29ce484222325.
    for (unsigned char c : data_folder) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

void on_second_instance(const std::vector<std::string>& args, const std::string&) {
    if (auto forward = shell_hooks().bring_main_window_forward) forward();
    std::vector<std::string> rest;
    // The size check keeps begin() + 1 valid when the list is empty.
    if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
    std::vector<std::string> paths = launch_paths_from_args(rest);
    if (!paths.empty()) emit("app://open-files", paths);
}

std::optional<int> hand_over_to_running_instance(const core::Core& core) {
    // Instances of different data folders are different libraries and run side by side.
    fs::path data = core.folders().data;
    // Without a runtime folder the data folder serves, which launches on the same library also
    // share.
    fs::path folder = platform::runtime_folder().value_or(data) / fmt::format(".{}", k_app_identifier);
    platform::LaunchRequest mine;
    mine.args = platform::process_arguments();
    std::error_code ec;
    mine.current_folder = fs::current_path(ec).string();
    auto role = platform::claim_single_instance(folder, single_instance_key(data.string()), mine,
                                                [](platform::LaunchRequest req) {
                                                    // The guard keeps an exception in the handler from
                                                    // reaching the platform code that calls it.
                                                    run_guarded([&] { on_second_instance(req.args, req.current_folder); });
                                                });
    switch (role) {
        case platform::InstanceRole::Primary: return std::nullopt;
        case platform::InstanceRole::HandedOver:
            log_info("handed the launch over to the running instance");
            return 0;
        case platform::InstanceRole::Alone:
            log_warn("single instance is not available; running on its own");
            return std::nullopt;
        case platform::InstanceRole::Unreachable: {
            // Two instances on one library would watch and scan it twice.
            log_error("another instance holds the library but did not take this launch; ending");
            std::string text = translate("app.alreadyRunning");
            std::cerr << text << std::endl;
            platform::show_error_box(k_product_name, text);
            return 1;
        }
    }
    return std::nullopt;
}

}  // namespace orvel::app
