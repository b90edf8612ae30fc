#pragma once
#include "app/dispatcher.h"

namespace orvel::library {

// Process-wide, false at start and never saved. While set, reading history is not recorded:
// no saved progress, no opening time, no reading time.
bool incognito_flag();
void set_incognito_flag(bool value);

app::CommandResult lib_incognito_get(core::Core& core, const app::Args& args);
app::CommandResult lib_incognito_set(core::Core& core, const app::Args& args);

}  // namespace orvel::library
