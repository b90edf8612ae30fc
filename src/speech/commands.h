#pragma once
// Handlers of the speech commands, listed in app/command_table.cpp.
#include "app/dispatcher.h"

namespace orvel::speech {

// Preparing texts for a voice (speech/commands.cpp)
app::CommandResult audio_prepare(core::Core& core, const app::Args& args);

}  // namespace orvel::speech
