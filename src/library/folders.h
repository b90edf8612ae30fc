#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
class Database;
}  // namespace orvel::core

namespace orvel::library {

// Takes a folder out of the library: its row, and the books assigned to it. Books that still
// lie inside another registered folder move to the longest such folder instead of being
// deleted, so their reading state, bookmarks, tags and collections stay.
void remove_library_folder(core::Database& db, const std::string& path);

}  // namespace orvel::library
