/*
 * Keeps the interface's settings as a single JSON text under the database key "ui". Each save
 * replaces the whole document; nothing is merged.
 */
#include "app/commands.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "core/settings.h"

namespace orvel::app {

using nlohmann::json;

app::CommandResult get_settings(core::Core& core, const app::Args&) {
    auto text = core.with_db([](core::Database& db) { return core::get_setting(db, "ui"); });
    if (!text) return json::object();
    json doc = app::parse_json_bounded(*text);
    // Stored text that does not parse is answered like a missing entry, with an empty object
    // rather than an error.
    if (doc.is_discarded()) return json::object();
    return doc;
}

app::CommandResult set_settings(core::Core& core, const app::Args& args) {
    // A missing value fails here, before the database is touched.
    std::string text = args.any("value").dump(-1, ' ', false, json::error_handler_t::replace);
    core.with_db([&](core::Database& db) { core::set_setting(db, "ui", text); });
    return nullptr;
}

}  // namespace orvel::app
