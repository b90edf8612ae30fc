/*
 * Keeps one process-wide verifier behind a mutex and turns polkit's raw answer into a single
 * outcome. The system's verifier is built on the first request, and again on the next request
 * after a null has been set. The outcome mapping touches no shared state, so it depends only on
 * the answer passed in.
 */
#include "platform/user_verifier.h"

#include <mutex>

namespace orvel::platform {

namespace {
std::mutex g_mu;
// Null until first asked for. Callers get shared copies, so one still blocked in verify keeps its
// object alive when this is replaced.
std::shared_ptr<UserVerifier> g_verifier;
}  // namespace

std::string_view verify_outcome_text(VerifyOutcome outcome) {
    switch (outcome) {
        case VerifyOutcome::Verified: return "verified";
        case VerifyOutcome::Canceled: return "canceled";
        case VerifyOutcome::Unavailable: return "unavailable";
        case VerifyOutcome::Failed: break;
    }
    return "failed";
}

std::shared_ptr<UserVerifier> user_verifier() {
    std::lock_guard lock(g_mu);
    if (!g_verifier) g_verifier = system_user_verifier();
    return g_verifier;
}

void set_user_verifier(std::shared_ptr<UserVerifier> verifier) {
    std::lock_guard lock(g_mu);
    g_verifier = std::move(verifier);
}

VerifyOutcome polkit_outcome(const PolkitAnswer& a) {
    if (a.call_failed) {
        // No authority on the bus, no agent in the session, or our action not installed: the
        // desktop cannot ask, so the password is the way in.
        if (a.error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            a.error_name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
            a.error_name == "org.freedesktop.DBus.Error.NoServer" ||
            a.error_name == "org.freedesktop.PolicyKit1.Error.NotSupported" ||
            a.error_message.find("No authentication agent") != std::string::npos ||
            a.error_message.find("is not registered") != std::string::npos)
            return VerifyOutcome::Unavailable;
        if (a.error_name == "org.freedesktop.PolicyKit1.Error.Cancelled") return VerifyOutcome::Canceled;
        return VerifyOutcome::Failed;
    }
    // Reached only when the call itself went through; an answer neither authorized nor dismissed,
    // a bare challenge included, ends as Failed.
    if (a.authorized) return VerifyOutcome::Verified;
    if (a.dismissed) return VerifyOutcome::Canceled;
    return VerifyOutcome::Failed;
}

}  // namespace orvel::platform
