#pragma once
#include <string_view>

#include "app/dispatcher.h"

namespace orvel::core {
class Database;
}

namespace orvel::reader {

// Sets `favorite` when flag is exactly "favorite", otherwise `finished` (with `finished_at`
// stamped or cleared). The caller holds the database mutex.
void set_book_flag(core::Database& db, std::string_view id, std::string_view flag, bool value);

// Moves a book to the trash; a book already there keeps its first time. The caller holds the
// database mutex.
void soft_delete_book(core::Database& db, std::string_view id);

app::CommandResult save_progress(core::Core& core, const app::Args& args);
app::CommandResult set_finished(core::Core& core, const app::Args& args);
app::CommandResult set_favorite(core::Core& core, const app::Args& args);
app::CommandResult remove_book(core::Core& core, const app::Args& args);

}  // namespace orvel::reader
