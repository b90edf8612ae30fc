#pragma once
// The commands of the device connection area, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::connect {

// Device identity (connect/sync/device.cpp)
app::CommandResult sync_device(core::Core& core, const app::Args& args);
// One folder sync run (connect/sync/sync_command.cpp)
app::CommandResult sync_now(core::Core& core, const app::Args& args);

// The phone remote (connect/remote/remote_commands.cpp)
app::CommandResult remote_start(core::Core& core, const app::Args& args);
app::CommandResult remote_info(core::Core& core, const app::Args& args);
app::CommandResult remote_stop(core::Core& core, const app::Args& args);
app::CommandResult remote_update_state(core::Core& core, const app::Args& args);

}  // namespace orvel::connect
