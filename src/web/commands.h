#pragma once
// The web commands (page import, feeds, downloads, discovery), as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::web {

// Downloads (web/download_commands.cpp)
app::CommandResult download_book(core::Core& core, const app::Args& args);
app::CommandResult default_download_dir(core::Core& core, const app::Args& args);

// Feeds (web/feed_commands.cpp)
app::CommandResult feed_fetch(core::Core& core, const app::Args& args);
app::CommandResult feed_check(core::Core& core, const app::Args& args);
app::CommandResult feed_forget(core::Core& core, const app::Args& args);

// Web article import and preview (web/web_save.cpp, web/web_preview.cpp)
app::CommandResult web_save(core::Core& core, const app::Args& args);
app::CommandResult web_preview(core::Core& core, const app::Args& args);

// The public-domain catalogue search (web/catalogue_commands.cpp)
app::CommandResult gutendex_search(core::Core& core, const app::Args& args);

// The wiki library search (web/wiki_commands.cpp)
app::CommandResult wikisource_search(core::Core& core, const app::Args& args);

}  // namespace orvel::web
