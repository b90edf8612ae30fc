#pragma once
#include <filesystem>

#include "core/db.h"

namespace orvel::core {

// Opens library.db (created when missing) and brings it to the current schema. Throws DbError,
// carrying SQLite's message, on anything that must stop start-up.
Database open_library_db(const std::filesystem::path& path);

// Every table and index, the books column migrations and the statistics rule, in their fixed
// order. Each statement is idempotent, so it runs on new, old and current databases alike.
// Fills the plain-text clean-up set from annot_txt_cleanup on the way.
void apply_schema(Database& db);

}  // namespace orvel::core
