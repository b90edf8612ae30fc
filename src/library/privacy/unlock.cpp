/*
 * Lets the platform's user verifier open the private shelf in place of the password. The feature
 * is a stored switch that can be turned on only while a password exists and the shelf is unlocked.
 * An unlock checks the switch and the password again, asks the verifier, and on success sets the
 * same unlocked state that the password does.
 */
#include "library/privacy/unlock.h"
#include "library/commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "core/core.h"
#include "core/settings.h"
#include "library/privacy/secret.h"
#include "platform/user_verifier.h"

namespace orvel::library {

namespace {
constexpr const char* k_enabled_key = "lib.helloEnabled";
}

bool desktop_unlock_enabled(core::Core& core) {
    auto v = core.with_db([](core::Database& db) { return core::get_setting(db, k_enabled_key); });
    return v && *v == "1";
}

app::CommandResult lib_hello_status(core::Core& core, const app::Args&) {
    bool available = false;
    try {
        // An exception from the verifier is reported as not available, so the status call can
        // still answer.
        available = platform::user_verifier()->available();
    } catch (...) {
        available = false;
    }
    nlohmann::ordered_json out;
    out["available"] = available;
    out["enabled"] = desktop_unlock_enabled(core);
    return out;
}

// Turning the switch off has no conditions; both checks apply only to turning it on.
app::CommandResult lib_hello_set_enabled(core::Core& core, const app::Args& args) {
    const bool value = args.boolean("value");
    if (value) {
        if (!has_secret_password(core)) throw Refusal("set a password first");
        // Only someone who has just opened the shelf may add another key to it.
        if (!secret_unlocked()) throw Refusal("unlock first");
    }
    core.with_db([&](core::Database& db) { core::set_setting(db, k_enabled_key, value ? "1" : "0"); });
    return nullptr;
}

app::CommandResult lib_hello_unlock(core::Core& core, const app::Args& args) {
    const std::string message = args.text("message");
    // The switch alone is not enough: without a stored password the answer is Unavailable, and the
    // user is not prompted.
    if (!desktop_unlock_enabled(core) || !has_secret_password(core))
        return std::string(platform::verify_outcome_text(platform::VerifyOutcome::Unavailable));
    platform::VerifyOutcome outcome = platform::VerifyOutcome::Failed;
    try {
        outcome = platform::user_verifier()->verify(message);
    } catch (...) {
        // An exception counts as a failed attempt, so the shelf stays as it was.
        outcome = platform::VerifyOutcome::Failed;
    }
    if (outcome == platform::VerifyOutcome::Verified) {
        set_secret_unlocked(true);
        app::emit_library_changed();
    }
    return std::string(platform::verify_outcome_text(outcome));
}

}  // namespace orvel::library
