/*
 * Declares two command handlers, each given the Core and the call's arguments.
 */
#pragma once
#include "app/dispatcher.h"

namespace orvel::app {

app::CommandResult get_settings(core::Core& core, const app::Args& args);
app::CommandResult set_settings(core::Core& core, const app::Args& args);

}  // namespace orvel::app
