#pragma once
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace orvel::library {

// A typed tag as stored: Unicode white space trimmed, the leading "#" characters dropped,
// inner white-space runs made one space. Empty when nothing is left.
std::string normalize_tag(std::string_view text);

// Tags, ratings, shelves and flags of several books at once, and reading state reset with an
// undo. Each call changes all its rows or none and says the library changed on success.
app::CommandResult lib_set_tags(core::Core& core, const app::Args& args);
app::CommandResult lib_all_tags(core::Core& core, const app::Args& args);
app::CommandResult lib_set_rating(core::Core& core, const app::Args& args);
app::CommandResult lib_set_shelf(core::Core& core, const app::Args& args);
app::CommandResult lib_set_flag_many(core::Core& core, const app::Args& args);
app::CommandResult lib_reset_progress(core::Core& core, const app::Args& args);
app::CommandResult lib_restore_progress(core::Core& core, const app::Args& args);

// One book as the details dialog shows it: its list entry, description, collections, lock,
// finish time, read time and whether it has a chosen cover.
app::CommandResult lib_book_details(core::Core& core, const app::Args& args);

}  // namespace orvel::library
