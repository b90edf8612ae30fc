/*
 * Runs the folder sync on the "folder" argument and answers its result as JSON, or its error text
 * unchanged.
 */
#include "app/args.h"
#include "connect/commands.h"
#include "connect/sync/run.h"

namespace orvel::connect {

app::CommandResult sync_now(core::Core& core, const app::Args& args) {
    const std::string folder = args.text("folder");
    auto result = sync::run_folder_sync(core, folder);
    if (!result) return std::unexpected(result.error());
    return sync::sync_result_json(*result);
}

}  // namespace orvel::connect
