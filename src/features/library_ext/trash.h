#pragma once
#include <memory>
#include <string_view>

#include "app/dispatcher.h"

namespace orvel::library_ext {

// Removes one book for good: a row that names a library folder stays hidden (so the next scan
// does not add the file again) and loses its bookmarks; any other row is deleted with what
// cascades from it. No row: nothing. Takes the database mutex itself, then drops the book from
// the loaded-book cache. Throws the database error.
void purge_book(core::Core& core, std::string_view id);

// Once per start: purges every book trashed more than 30 days ago; stops quietly at an error.
void purge_old_trash(const std::shared_ptr<core::Core>& core);

app::CommandResult lib_trash(core::Core& core, const app::Args& args);
app::CommandResult lib_restore(core::Core& core, const app::Args& args);
app::CommandResult lib_delete_forever(core::Core& core, const app::Args& args);
app::CommandResult lib_empty_trash(core::Core& core, const app::Args& args);
// Removes books from the library and moves their files to the desktop's trash; a book whose
// file cannot be moved stays and its title is reported.
app::CommandResult lib_delete_files(core::Core& core, const app::Args& args);

}  // namespace orvel::library_ext
