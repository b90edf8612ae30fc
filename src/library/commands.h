#pragma once
// The library's commands, as the command table lists them.
#include "app/dispatcher.h"

namespace orvel::library {

// Folders (library/folders.cpp)
app::CommandResult add_folder(core::Core& core, const app::Args& args);
app::CommandResult add_paths(core::Core& core, const app::Args& args);
app::CommandResult rescan(core::Core& core, const app::Args& args);
app::CommandResult remove_folder(core::Core& core, const app::Args& args);
app::CommandResult list_folders(core::Core& core, const app::Args& args);

// Book lists (library/list/books_list.cpp)
app::CommandResult list_books(core::Core& core, const app::Args& args);
app::CommandResult get_book(core::Core& core, const app::Args& args);

// The library screen (library/list/library_query.cpp)
app::CommandResult lib_list(core::Core& core, const app::Args& args);
app::CommandResult lib_new_arrivals(core::Core& core, const app::Args& args);

// Home (library/list/home.cpp)
app::CommandResult lib_home(core::Core& core, const app::Args& args);

// Series (library/list/series.cpp, library/list/series_next.cpp)
app::CommandResult lib_series(core::Core& core, const app::Args& args);
app::CommandResult next_in_series(core::Core& core, const app::Args& args);

// Random pick (library/list/random_pick.cpp)
app::CommandResult lib_random_pick(core::Core& core, const app::Args& args);

// Folder tree (library/list/folder_tree.cpp)
app::CommandResult lib_folder_tree(core::Core& core, const app::Args& args);

// Covers (library/covers.cpp)
app::CommandResult save_cover(core::Core& core, const app::Args& args);
app::CommandResult set_custom_cover(core::Core& core, const app::Args& args);
app::CommandResult clear_custom_cover(core::Core& core, const app::Args& args);

// Collections (library/collections/collections.cpp)
// The collections the user may see, in the user's order, with their counts and cover ids.
app::CommandResult lib_collections(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_create(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_update(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_add(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_remove(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_reorder(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_delete(core::Core& core, const app::Args& args);

// Edits of several books (library/organize/edits.cpp)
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

// Metadata edits (library/organize/meta_edit.cpp)
app::CommandResult lib_update_meta(core::Core& core, const app::Args& args);
// Unlocks one book's metadata, drops its description and reads title, author, series and
// volume from its file again.
app::CommandResult lib_reset_meta(core::Core& core, const app::Args& args);

// Incognito reading (library/privacy/incognito.cpp)
app::CommandResult lib_incognito_get(core::Core& core, const app::Args& args);
app::CommandResult lib_incognito_set(core::Core& core, const app::Args& args);

// The private shelf (library/privacy/secret.cpp)
app::CommandResult lib_set_secret(core::Core& core, const app::Args& args);
app::CommandResult lib_secret_lock(core::Core& core, const app::Args& args);
app::CommandResult lib_secret_unlock(core::Core& core, const app::Args& args);
app::CommandResult lib_secret_set_password(core::Core& core, const app::Args& args);
app::CommandResult lib_secret_status(core::Core& core, const app::Args& args);

// The desktop unlock of the private shelf (library/privacy/unlock.cpp)
// {available, enabled}: whether the desktop can verify the user now, and the stored switch.
app::CommandResult lib_hello_status(core::Core& core, const app::Args& args);
// Turning it on needs a password and an unlocked shelf; turning it off needs nothing.
app::CommandResult lib_hello_set_enabled(core::Core& core, const app::Args& args);
// Asks the desktop to verify the user; "verified" unlocks the shelf as the password does.
app::CommandResult lib_hello_unlock(core::Core& core, const app::Args& args);

// Reading statistics (library/stats/reading_stats.cpp)
app::CommandResult lib_log_reading(core::Core& core, const app::Args& args);
app::CommandResult lib_stats(core::Core& core, const app::Args& args);

// The year recap (library/stats/year_recap.cpp)
// One calendar year of reading: monthly time, reading days, the longest run inside the year,
// the books finished between two times and the year's most-read books and authors.
app::CommandResult lib_year_recap(core::Core& core, const app::Args& args);
// Writes the recap card (base64, bare or as a data URL) to a path ending in ".png".
app::CommandResult lib_save_png(core::Core& core, const app::Args& args);

// The trash (library/trash.cpp); books leave it for good through purge_book (library/purge.h)
app::CommandResult lib_trash(core::Core& core, const app::Args& args);
app::CommandResult lib_restore(core::Core& core, const app::Args& args);
app::CommandResult lib_delete_forever(core::Core& core, const app::Args& args);
app::CommandResult lib_empty_trash(core::Core& core, const app::Args& args);
// Removes books from the library and moves their files to the desktop's trash; a book whose
// file cannot be moved stays and its title is reported.
app::CommandResult lib_delete_files(core::Core& core, const app::Args& args);

// Renaming files (library/rename.cpp)
app::CommandResult lib_rename_preview(core::Core& core, const app::Args& args);
app::CommandResult lib_rename_apply(core::Core& core, const app::Args& args);
app::CommandResult lib_rename_undo(core::Core& core, const app::Args& args);
app::CommandResult lib_rename_can_undo(core::Core& core, const app::Args& args);

// Duplicates (library/duplicates.cpp)
app::CommandResult lib_find_duplicates(core::Core& core, const app::Args& args);

}  // namespace orvel::library
