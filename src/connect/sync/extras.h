#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connect/sync/records/records.h"
#include "core/db.h"

// Whole rows of further local tables that travel between devices: each row under a key of its
// book's content fingerprint and a digest of its values, attached on arrival to the local copy
// of that book. Rows are only ever added, never replaced or removed.
namespace orvel::connect::sync {

inline constexpr std::array<std::string_view, 1> EXTRA_TABLES = {"reading_sessions"};

using SyncExtras = std::map<std::string, std::map<std::string, nlohmann::json>>;  // table -> row key -> row

// The carried columns in table order; none when the table is missing or has no book_id column.
std::optional<std::vector<std::string>> extra_table_columns(core::Database& db, std::string_view table);

SyncExtras collect_sync_extras(core::Database& db, const FpByBook& fp_by_book);

// Adds another device's extras: a row goes in only under a key not yet held, so the first row
// seen under a key stays. With `take`, only the rows it agrees to (asked once per new key).
using ExtrasRowFilter = std::function<bool(std::string_view table, std::string_view key, const nlohmann::json& row)>;
void merge_sync_extras(SyncExtras& merged, const SyncExtras& other, const ExtrasRowFilter& take = {});

// Inserts the merged rows this device lacks (inside the caller's transaction). A row the table
// refuses is left out and the others still go in. Answers the number of rows inserted.
std::uint64_t sync_extras(core::Database& db, const SyncExtras& merged, const SyncExtras& local,
                          const BooksByFp& books_by_fp);

}  // namespace orvel::connect::sync
