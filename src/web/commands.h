#pragma once
// The web commands (page import, feeds, downloads, discovery), as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::web {

// Downloads (web/download_commands.cpp)
app::CommandResult download_book(core::Core& core, const app::Args& args);
app::CommandResult default_download_dir(core::Core& core, const app::Args& args);

// The public-domain catalogue search (web/catalogue_commands.cpp)
app::CommandResult gutendex_search(core::Core& core, const app::Args& args);

}  // namespace orvel::web
