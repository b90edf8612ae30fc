#include "library/privacy/incognito.h"
#include "library/commands.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/args.h"

namespace orvel::library {

namespace {
// Readers follow whatever value they load; nothing else is ordered with it.
std::atomic<bool> g_incognito{false};
}  // namespace

bool incognito_flag() { return g_incognito.load(std::memory_order_relaxed); }

void set_incognito_flag(bool value) { g_incognito.store(value, std::memory_order_relaxed); }

app::CommandResult lib_incognito_get(core::Core&, const app::Args&) { return nlohmann::ordered_json(incognito_flag()); }

app::CommandResult lib_incognito_set(core::Core&, const app::Args& args) {
    const bool value = args.boolean("value");
    set_incognito_flag(value);
    return nlohmann::ordered_json(value);
}

}  // namespace orvel::library
