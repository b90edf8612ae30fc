/*
 * Declares the commands that add, list and delete bookmarks, all with the same signature.
 */
#pragma once
#include "app/dispatcher.h"

namespace orvel::reader {

app::CommandResult add_bookmark(core::Core& core, const app::Args& args);
app::CommandResult list_bookmarks(core::Core& core, const app::Args& args);
app::CommandResult delete_bookmark(core::Core& core, const app::Args& args);

}  // namespace orvel::reader
