#pragma once
#include <optional>
#include <string>
#include <vector>

#include "exchange/calibre_sync.h"

namespace orvel::core {
class Core;
class Database;
}  // namespace orvel::core

// Linked calibre libraries: the list of their folders (the setting "calibre_roots") and the
// merges that keep them in step with the catalogue.
namespace orvel::exchange {

inline constexpr std::string_view k_calibre_roots_key = "calibre_roots";

// The linked roots in the order they were linked; a missing or malformed setting reads as none.
std::vector<std::string> calibre_roots_get(core::Database& db);
void calibre_roots_set(core::Database& db, const std::vector<std::string>& roots);
// A folder path as the catalogue stores its library folders.
std::string calibre_root_text(const std::string& path);

// Merges every linked library whose folder is a library folder (with `only_folders`, only
// those among them); a library that cannot be read or merged is logged and skipped.
CalibreSync calibre_auto_sync(core::Core& core, const std::optional<std::vector<std::string>>& only_folders = std::nullopt);

}  // namespace orvel::exchange
