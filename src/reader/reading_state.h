#pragma once
#include <string_view>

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

}  // namespace orvel::reader
