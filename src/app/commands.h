#pragma once
// The application's own commands, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::app {

// Locale, the interface's log entries, the window's opacity, the log folder and the launch
// paths (app/app_commands.cpp)
CommandResult set_app_locale(core::Core& core, const Args& args);
CommandResult log_frontend(core::Core& core, const Args& args);
CommandResult set_window_opacity(core::Core& core, const Args& args);
CommandResult open_log_folder(core::Core& core, const Args& args);
CommandResult take_launch_files(core::Core& core, const Args& args);

// The diagnostics report (app/diagnostics.cpp)
CommandResult diagnostics(core::Core& core, const Args& args);

// Settings (app/settings_commands.cpp)
CommandResult get_settings(core::Core& core, const Args& args);
CommandResult set_settings(core::Core& core, const Args& args);

}  // namespace orvel::app
