#pragma once
// The comic commands, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::comic {

// The comic viewer's page menu: the page as the book's cover, on the clipboard, or in a file
// (comic/page_actions.cpp)
app::CommandResult comic_set_cover(core::Core& core, const app::Args& args);
app::CommandResult comic_copy_page(core::Core& core, const app::Args& args);
app::CommandResult comic_save_page(core::Core& core, const app::Args& args);

// Page analysis (comic/analysis.cpp)
app::CommandResult comic_analyze(core::Core& core, const app::Args& args);

// Conversion into a new CBZ, as a job that reports through `comic://convert` (comic/convert.cpp)
app::CommandResult comic_convert(core::Core& core, const app::Args& args);
app::CommandResult comic_convert_cancel(core::Core& core, const app::Args& args);

// A finished conversion kept beside the original or put in its place (comic/keep_replace.cpp)
app::CommandResult comic_keep_both(core::Core& core, const app::Args& args);
app::CommandResult comic_replace_original(core::Core& core, const app::Args& args);

}  // namespace orvel::comic
