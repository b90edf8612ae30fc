#pragma once
// Handlers of the speech commands, listed in app/command_table.cpp.
#include "app/dispatcher.h"

namespace orvel::speech {

// Preparing texts for a voice (speech/commands.cpp)
app::CommandResult audio_prepare(core::Core& core, const app::Args& args);

// The voice catalogue merged with what is installed and installing (speech/voices.cpp)
app::CommandResult audio_status(core::Core& core, const app::Args& args);

// Installing, cancelling and deleting voices, reported through `audio://install`
// (speech/install.cpp)
app::CommandResult audio_install_voice(core::Core& core, const app::Args& args);
app::CommandResult audio_cancel_install(core::Core& core, const app::Args& args);
app::CommandResult audio_delete_voice(core::Core& core, const app::Args& args);

// Cloud voices: the services, their keys, voice lists, the clip cache and synthesis
// (speech/cloud_commands.cpp)
app::CommandResult audio_cloud_providers(core::Core& core, const app::Args& args);
app::CommandResult audio_cloud_status(core::Core& core, const app::Args& args);
app::CommandResult audio_cloud_set_key(core::Core& core, const app::Args& args);
app::CommandResult audio_cloud_cache_info(core::Core& core, const app::Args& args);
app::CommandResult audio_cloud_cache_clear(core::Core& core, const app::Args& args);
app::CommandResult audio_cloud_voices(core::Core& core, const app::Args& args);
app::CommandResult audio_cloud_synthesize(core::Core& core, const app::Args& args);

// Local synthesis, answered from the engine's own queue (speech/synth_commands.cpp)
void audio_synthesize(core::Core& core, const app::Args& args, app::Reply reply);
void audio_unload(core::Core& core, const app::Args& args, app::Reply reply);

// Audiobook export jobs, reported through `audio://export` (speech/export_job.cpp)
app::CommandResult audio_export(core::Core& core, const app::Args& args);
app::CommandResult audio_cancel_export(core::Core& core, const app::Args& args);

// The player's state for the tray menu while the window is closed (speech/tray.cpp)
app::CommandResult audio_set_playing(core::Core& core, const app::Args& args);

}  // namespace orvel::speech
