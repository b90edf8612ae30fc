#pragma once
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/db.h"

namespace orvel::app {
class Args;
}

namespace orvel::library {

// Writes the given fields of a metadata patch (title, author, series, volume, clearVolume,
// description) to one book's row and locks its metadata against rescans. The caller holds
// the database lock; `patch` has already been checked by `check_meta_patch`.
void apply_book_meta(core::Database& db, std::string_view id, const nlohmann::json& patch);

// Fails the call with the argument error for `patch` when a field has the wrong type.
void check_meta_patch(const app::Args& args, const nlohmann::json& patch);

}  // namespace orvel::library
