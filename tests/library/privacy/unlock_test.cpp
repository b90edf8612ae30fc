#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/errors.h"
#include "core/core.h"
#include "library/privacy/secret.h"
#include "platform/user_verifier.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;
using platform::VerifyOutcome;

namespace {

// Answers at once with a preset outcome and records what it was asked. Tests set the fields
// between calls; by default the verifier is available and says yes.
struct FakeVerifier : platform::UserVerifier {
    bool is_available = true;
    VerifyOutcome answer = VerifyOutcome::Verified;
    int prompts = 0;
    std::string last_message;
    bool available() override { return is_available; }
    VerifyOutcome verify(std::string_view message) override {
        // Counted before the answer is given, so a canceled or failed check counts as a prompt
        // too.
        ++prompts;
        last_message = message;
        return answer;
    }
};

struct UnlockLibrary : test::TestCore {
    // Shared, because the platform layer is given the same object whose fields the test goes on
    // reading and changing.
    std::shared_ptr<FakeVerifier> verifier = std::make_shared<FakeVerifier>();
    test::EventCounter changed{"library://changed"};
    // The unlocked flag and the verifier belong to the process, not to one core. Both are set here
    // so that a test does not start with what an earlier one left behind.
    UnlockLibrary() {
        set_secret_unlocked(false);
        platform::set_user_verifier(verifier);
    }
    // Removes the fake and locks again, so that tests running later in this process see neither.
    ~UnlockLibrary() {
        platform::set_user_verifier(nullptr);
        set_secret_unlocked(false);
    }
    // Writes the row directly, past the checks of lib_hello_set_enabled, so a test can store text
    // such as "true" or "1 ". An existing key is overwritten.
    void setting(const std::string& key, const std::string& value) {
        test::exec(
            *core,
            "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            key, value);
    }
    // Gives nullopt if the key has no row, which keeps "never set" apart from a stored "0".
    std::optional<std::string> stored(const std::string& key) {
        return core->with_db([&](core::Database& db) {
            auto st = db.prepare("SELECT value FROM settings WHERE key = ?1");
            st.bind(1, key);
            return st.step() ? std::optional<std::string>(st.text(0)) : std::nullopt;
        });
    }
    app::CommandResult call(const char* name, const json& args = json::object()) {
        return app::call_command(*core, name, args);
    }
};

}  // namespace

TEST(DesktopUnlock, OutcomesMapAndOnlyVerifiedUnlocks) {
    struct Case {
        const char* what;
        const char* enabled;  // stored switch, null for none
        bool password;
        VerifyOutcome answer;
        const char* outcome;
        bool prompted;
    };
    // The first four cases pass both conditions and differ only in the verifier's answer. In the
    // other five the verifier would say yes, so an "unavailable" there can come only from the
    // settings, and prompted must stay false.
    const Case cases[] = {
        {"verified", "1", true, VerifyOutcome::Verified, "verified", true},
        {"dismissed", "1", true, VerifyOutcome::Canceled, "canceled", true},
        {"no agent", "1", true, VerifyOutcome::Unavailable, "unavailable", true},
        {"wrong password three times", "1", true, VerifyOutcome::Failed, "failed", true},
        {"switch never set", nullptr, true, VerifyOutcome::Verified, "unavailable", false},
        {"switched off", "0", true, VerifyOutcome::Verified, "unavailable", false},
        {"only the exact text 1 is on", "1 ", true, VerifyOutcome::Verified, "unavailable", false},
        {"\"true\" is off too", "true", true, VerifyOutcome::Verified, "unavailable", false},
        {"on but no password", "1", false, VerifyOutcome::Verified, "unavailable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, which also locks the shelf again after a case that opened it.
        UnlockLibrary lib;
        if (c.enabled) lib.setting("lib.helloEnabled", c.enabled);
        // No password is compared on this path; a stored value is enough to count as having one.
        if (c.password) lib.setting("lib.secretHash", "$argon2id$stub");
        lib.verifier->answer = c.answer;
        auto r = lib.call("lib_hello_unlock", {{"message", "Verify it"}});
        // A refused check is still a successful command. The outcome is in the answer, not in the
        // error.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(app::answer_value(*r), c.outcome);
        EXPECT_EQ(lib.verifier->prompts, c.prompted ? 1 : 0);
        const bool verified = std::string(c.outcome) == "verified";
        EXPECT_EQ(secret_unlocked(), verified);
        // An event is expected only if the shelf really opened; the other outcomes change nothing.
        EXPECT_EQ(lib.changed.count(), verified ? 1 : 0);
        if (c.prompted) EXPECT_EQ(lib.verifier->last_message, "Verify it");
    }
}

// Walks through the conditions for switching on in order: without a password the password error
// comes, with a password but a locked shelf the unlock error, and after unlocking it succeeds.
TEST(DesktopUnlock, TurningOnNeedsAPasswordAndAnOpenShelf) {
    UnlockLibrary lib;
    const std::string need_password = app::localize_error("set a password first");
    const std::string unlock_first = app::localize_error("unlock first");

    auto r = lib.call("lib_hello_set_enabled", {{"value", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), need_password);
    // The refused call must not leave a row behind, not even "0".
    EXPECT_FALSE(lib.stored("lib.helloEnabled"));

    // Off needs nothing.
    ASSERT_TRUE(lib.call("lib_hello_set_enabled", {{"value", false}}));
    EXPECT_EQ(lib.stored("lib.helloEnabled"), "0");

    // There is no password yet, so current is null. Setting one does not open the shelf, which is
    // why the next call still fails.
    ASSERT_TRUE(lib.call("lib_secret_set_password", {{"current", nullptr}, {"next", "open sesame"}}));
    r = lib.call("lib_hello_set_enabled", {{"value", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unlock_first);
    // Still the "0" from before: a refusal leaves the earlier value in place.
    EXPECT_EQ(lib.stored("lib.helloEnabled"), "0");

    ASSERT_EQ(app::answer_value(*lib.call("lib_secret_unlock", {{"password", "open sesame"}})), true);
    ASSERT_TRUE(lib.call("lib_hello_set_enabled", {{"value", true}}));
    EXPECT_EQ(lib.stored("lib.helloEnabled"), "1");
    EXPECT_EQ(lib.changed.count(), 1) << "only the unlock emits";

    // Locked again, the desktop check opens the shelf.
    ASSERT_TRUE(lib.call("lib_secret_lock"));
    EXPECT_FALSE(secret_unlocked());
    EXPECT_EQ(app::answer_value(*lib.call("lib_hello_unlock", {{"message", "m"}})), "verified");
    EXPECT_TRUE(secret_unlocked());
}

// The two fields are reported independently. A switch stored as "1" shows as enabled even if no
// verifier is available, and no password is stored in these cases, so status does not take that
// into account.
TEST(DesktopUnlock, StatusReportsAvailabilityAndTheStoredSwitchApart) {
    struct Case {
        bool available;
        const char* stored;
        json expected;
    };
    const Case cases[] = {
        {true, nullptr, {{"available", true}, {"enabled", false}}},
        {false, "1", {{"available", false}, {"enabled", true}}},
        {true, "yes", {{"available", true}, {"enabled", false}}},
    };
    for (const auto& c : cases) {
        UnlockLibrary lib;
        lib.verifier->is_available = c.available;
        if (c.stored) lib.setting("lib.helloEnabled", c.stored);
        auto r = lib.call("lib_hello_status");
        ASSERT_TRUE(r) << r.error();
        // Comparing the serialized text means that an extra or missing key fails as well as a
        // wrong value.
        EXPECT_EQ(app::answer_value(*r).dump(), c.expected.dump());
        EXPECT_EQ(lib.changed.count(), 0);
    }
}

TEST(DesktopUnlock, PolkitAnswersMapToOutcomes) {
    using platform::PolkitAnswer;
    struct Case {
        const char* what;
        PolkitAnswer answer;
        VerifyOutcome outcome;
    };
    // Builds the reply for a call that brought no decision, only a D-Bus error name and message.
    // The other flags keep their defaults.
    auto failed = [](const char* name, const char* message) {
        PolkitAnswer a;
        a.call_failed = true;
        a.error_name = name;
        a.error_message = message;
        return a;
    };
    PolkitAnswer ok;
    ok.authorized = true;
    PolkitAnswer dismissed;
    dismissed.dismissed = true;
    PolkitAnswer refused;
    // Only challenge is set here, neither authorized nor dismissed, and that has to count as a
    // failed check.
    refused.challenge = true;
    // A call error does not always mean unavailable: Cancelled maps to Canceled and a timeout to
    // Failed. A missing agent and an unregistered action arrive under the same error name with
    // different messages, and both must give Unavailable.
    const Case cases[] = {
        {"authorized", ok, VerifyOutcome::Verified},
        {"dialog dismissed", dismissed, VerifyOutcome::Canceled},
        {"not authorized", refused, VerifyOutcome::Failed},
        {"no polkit on the bus", failed("org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable"),
         VerifyOutcome::Unavailable},
        {"no agent", failed("org.freedesktop.PolicyKit1.Error.Failed", "No authentication agent found."),
         VerifyOutcome::Unavailable},
        {"action not installed",
         failed("org.freedesktop.PolicyKit1.Error.Failed", "Action org.orvelreader.Reader.unlock-private-shelf is not registered"),
         VerifyOutcome::Unavailable},
        {"cancelled", failed("org.freedesktop.PolicyKit1.Error.Cancelled", "Authorization request was cancelled"),
         VerifyOutcome::Canceled},
        {"timed out", failed("org.freedesktop.DBus.Error.NoReply", "Timeout was reached"), VerifyOutcome::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::polkit_outcome(c.answer), c.outcome) << c.what;
}
