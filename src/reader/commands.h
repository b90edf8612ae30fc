#pragma once
// The reader's commands, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::reader {

// Opening a book, its chapters and the in-book search (reader/open_book.cpp)
app::CommandResult open_book(core::Core& core, const app::Args& args);
app::CommandResult get_chapter(core::Core& core, const app::Args& args);
app::CommandResult search_book(core::Core& core, const app::Args& args);

// Reading state (reader/reading_state.cpp)
app::CommandResult save_progress(core::Core& core, const app::Args& args);
app::CommandResult set_finished(core::Core& core, const app::Args& args);
app::CommandResult set_favorite(core::Core& core, const app::Args& args);
app::CommandResult remove_book(core::Core& core, const app::Args& args);

// Bookmarks (reader/bookmarks.cpp)
app::CommandResult add_bookmark(core::Core& core, const app::Args& args);
app::CommandResult list_bookmarks(core::Core& core, const app::Args& args);
app::CommandResult delete_bookmark(core::Core& core, const app::Args& args);

}  // namespace orvel::reader
