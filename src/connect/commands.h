#pragma once
// The commands of the device connection area, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::connect {

// Device identity (connect/sync/device.cpp)
app::CommandResult sync_device(core::Core& core, const app::Args& args);

}  // namespace orvel::connect
