#pragma once
// The comic viewer's page menu: the page as the book's cover, on the clipboard, or in a file.
#include "app/dispatcher.h"

namespace orvel::comic {

app::CommandResult comic_set_cover(core::Core& core, const app::Args& args);
app::CommandResult comic_copy_page(core::Core& core, const app::Args& args);
app::CommandResult comic_save_page(core::Core& core, const app::Args& args);

}  // namespace orvel::comic
