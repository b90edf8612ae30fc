#pragma once
#include <filesystem>

#include "core/db.h"

namespace orvel::core {

// Opens library.db and brings it to the current schema: pragmas, tables, indexes,
// migrations. Throws DbError on anything that must stop start-up.
Database open_library_db(const std::filesystem::path& path);

// The pragmas every connection runs with.
void apply_pragmas(Database& db);
// Every table and index, created when missing.
void apply_schema(Database& db);

}  // namespace orvel::core
