#pragma once
#include <memory>
#include <string_view>

#include "app/dispatcher.h"

namespace orvel::library {

// Books leave the trash for good through purge_book (library/purge.h).
app::CommandResult lib_trash(core::Core& core, const app::Args& args);
app::CommandResult lib_restore(core::Core& core, const app::Args& args);
app::CommandResult lib_delete_forever(core::Core& core, const app::Args& args);
app::CommandResult lib_empty_trash(core::Core& core, const app::Args& args);
// Removes books from the library and moves their files to the desktop's trash; a book whose
// file cannot be moved stays and its title is reported.
app::CommandResult lib_delete_files(core::Core& core, const app::Args& args);

}  // namespace orvel::library
