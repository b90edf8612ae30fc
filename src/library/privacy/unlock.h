#pragma once
#include "app/dispatcher.h"

namespace orvel::library {

// True only when the stored switch of the desktop unlock is exactly "1".
bool desktop_unlock_enabled(core::Core& core);

// {available, enabled}: whether the desktop can verify the user now, and the stored switch.
app::CommandResult lib_hello_status(core::Core& core, const app::Args& args);
// Turning it on needs a password and an unlocked shelf; turning it off needs nothing.
app::CommandResult lib_hello_set_enabled(core::Core& core, const app::Args& args);
// Asks the desktop to verify the user; "verified" unlocks the shelf as the password does.
app::CommandResult lib_hello_unlock(core::Core& core, const app::Args& args);

}  // namespace orvel::library
