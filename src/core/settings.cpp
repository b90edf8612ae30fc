/*
 * Reads one row of the settings table or upserts it; a missing key reads as nullopt, which stays
 * distinct from a stored empty string, and writing an existing key replaces its value.
 */
#include "core/settings.h"

namespace orvel::core {

std::optional<std::string> get_setting(Database& db, std::string_view key) {
    auto st = db.prepare_cached("SELECT value FROM settings WHERE key = ?1");
    st->bind(1, key);
    if (!st->step()) return std::nullopt;
    return st->text(0);
}

void set_setting(Database& db, std::string_view key, std::string_view value) {
    auto st = db.prepare_cached(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st->bind_all(key, value).run();
}

}  // namespace orvel::core
