#pragma once
#include <memory>
#include <string>
#include <string_view>

// The desktop's own check that the person at the keyboard is the signed-in user (on Linux the
// polkit authentication agent), used as an extra key to the private shelf.
namespace orvel::platform {

enum class VerifyOutcome { Verified, Canceled, Unavailable, Failed };

// "verified", "canceled", "unavailable" or "failed".
std::string_view verify_outcome_text(VerifyOutcome outcome);

class UserVerifier {
public:
    virtual ~UserVerifier() = default;
    // Whether a prompt can be shown on this machine now. May block briefly (a system call).
    virtual bool available() = 0;
    // Asks the user to prove who they are; blocks for as long as the user takes. The message
    // is the text the prompt shows where the desktop lets the program choose it.
    virtual VerifyOutcome verify(std::string_view message) = 0;
};

// The verifier in use: the system's unless a test replaced it.
std::shared_ptr<UserVerifier> user_verifier();
// Replaces the verifier (null restores the system's).
void set_user_verifier(std::shared_ptr<UserVerifier> verifier);
// The system's verifier.
std::shared_ptr<UserVerifier> system_user_verifier();

// What the polkit authority answered to an interactive check, as the verifier reads it.
struct PolkitAnswer {
    bool call_failed = false;     // the D-Bus call itself failed
    std::string error_name;       // the D-Bus error name when it did
    std::string error_message;    // and its message
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;       // the result's details carry polkit.dismissed
};
VerifyOutcome polkit_outcome(const PolkitAnswer& answer);

}  // namespace orvel::platform
