#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"

namespace orvel::core {

// One value of the settings table; the caller holds the database lock.
std::optional<std::string> get_setting(Database& db, std::string_view key);
void set_setting(Database& db, std::string_view key, std::string_view value);

}  // namespace orvel::core
