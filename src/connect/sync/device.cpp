/*
 * Answers the device command with a JSON array of this device's id and name. The id is looked up
 * in connect_meta and generated and stored only when no row is there, while the name is worked out
 * afresh on each call from the environment or the system. Failures travel as error text from
 * device_id through the with_db callback to the command's result.
 */
#include "connect/sync/device.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "connect/commands.h"
#include "core/core.h"
#include "core/db.h"
#include "util/random.h"
#include "util/unicode.h"

namespace orvel::connect {

namespace sync {

namespace {

// Eight random bytes as hexadecimal digits.
constexpr std::size_t k_id_bytes = 8;

// A value that is not valid UTF-8 counts as unset, so the next source is tried; an empty value is
// still accepted.
std::optional<std::string> usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> system_host_name() {
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the text stays
    // terminated even if a long name is cut off.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0' || !util::is_valid_utf8(buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::expected<std::string, std::string> device_id(core::Database& db) {
    try {
        {
            // The inner block ends the lookup's statement handle before the insert is prepared.
            auto st = db.prepare_cached("SELECT value FROM connect_meta WHERE key = 'device_id'");
            if (st->step()) return st->text(0);
        }
        auto id = util::random_hex_text(k_id_bytes);
        if (!id) return std::unexpected("random: " + id.error());
        auto insert = db.prepare_cached("INSERT OR REPLACE INTO connect_meta (key, value) VALUES ('device_id', ?1)");
        insert->bind(1, *id);
        insert->run();
        return std::move(*id);
    } catch (const core::DbError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string device_name() {
    if (auto v = usable_env("COMPUTERNAME")) return std::move(*v);
    if (auto v = usable_env("HOSTNAME")) return std::move(*v);
    // Linux seldom exports HOSTNAME, so the name the system reports comes before the last resort.
    if (auto v = system_host_name()) return std::move(*v);
    return "PC";
}

}  // namespace sync

app::CommandResult sync_device(core::Core& core, const app::Args&) {
    // Id and name are fetched in one callback; a failed id ends it before the name is read.
    auto ids = core.with_db([](core::Database& db) -> std::expected<std::pair<std::string, std::string>, std::string> {
        auto id = sync::device_id(db);
        if (!id) return std::unexpected(id.error());
        return std::pair{std::move(*id), sync::device_name()};
    });
    if (!ids) return std::unexpected(ids.error());
    return nlohmann::ordered_json::array({ids->first, ids->second});
}

}  // namespace orvel::connect
