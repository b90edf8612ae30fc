#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/errors.h"
#include "ai/usage.h"

namespace orvel::net {
class CancelToken;
}

// Whole calls to an AI service or local model server, with their resends on the same target
// and the move to the provider's fallback models; and the pieces streamed calls share with
// them (busy errors, back-off, fallbacks, usage readers). Every function here blocks its
// calling thread (a run's own thread or a queued command's), never the blocking pool.
// Usage is written as JSON by usage_json (ai/usage.h).
namespace orvel::ai {

struct ProviderRequest;

struct CallReply {
    std::string text;  // the visible text, reasoning blocks removed
    Usage usage;
};

// How many busy retries the chosen target gets; fallback targets get none.
inline constexpr unsigned k_busy_retries = 2;

// A whole exchange with a local server may take this long, with an online service the other.
inline constexpr std::chrono::seconds k_local_call_timeout{900};
inline constexpr std::chrono::seconds k_call_timeout{300};
std::chrono::milliseconds call_timeout(const AiTarget& target);

// One whole call to one target with its own resends. A cancelled token ends the call at once
// with AiCallError::Cancelled, also during a back-off.
std::expected<CallReply, AiCallError> call_provider(const AiTarget& target, const ProviderRequest& request,
                                                    unsigned busy_limit, const net::CancelToken* cancel = nullptr);

// call_provider on the target, then on its busy fallbacks; a failure is the translated text.
std::expected<CallReply, std::string> call_with_fallback(const AiTarget& target, const ProviderRequest& request,
                                                         const net::CancelToken* cancel = nullptr);

// The reply of one successful whole call in the protocol's shape: text (before the reasoning
// filter) and usage, or Refused.
std::expected<CallReply, AiCallError> read_whole_reply(ProviderProtocol protocol, const nlohmann::json& reply);

bool is_busy_error(const AiCallError& error);

// Busy and free-tier failures move a call on to the fallback models.
bool moves_to_fallback(const AiCallError& error);

// The wait before busy retry `attempt` (0-based).
std::chrono::milliseconds backoff_delay(unsigned attempt);
// Sleeps the back-off of `attempt`; false when the token was cancelled first (it wakes at once).
bool backoff_sleep(unsigned attempt, const net::CancelToken* cancel = nullptr);
// Tests only: every back-off delay is divided by this (1 restores them).
void set_backoff_divisor_for_tests(unsigned divisor);

std::vector<AiTarget> busy_fallback_targets(const AiTarget& target);

Usage anthropic_usage(const nlohmann::json& u);
Usage openai_usage(const nlohmann::json& u);
Usage gemini_usage(const nlohmann::json& u);

// The visible text of one Gemini reply or stream chunk (thought parts left out).
std::expected<std::string, AiCallError::Refused> gemini_reply_text(const nlohmann::json& v);

// The state of one call across its attempts on one target.
struct AttemptState {
    JsonMode json_mode = JsonMode::prompt;
    unsigned attempt = 0;  // busy retries so far
    unsigned busy_limit = 0;
};
// "prompt" without a schema, else the catalogue entry's mode.
AttemptState first_attempt(const AiTarget& target, const ProviderRequest& request, unsigned busy_limit);

// The resend rules after a failed attempt, in order: a refused Gemini thinking setting, a
// rejected structured mode (400 or 422), a busy model within the limit (logged, then the
// back-off). Nothing when the caller should send again (`on_reset` has then been called);
// otherwise the error that ends the call (Cancelled when the back-off was cancelled).
std::optional<AiCallError> after_failed_attempt(const AiTarget& target, AttemptState& state, AiCallError error,
                                                const net::CancelToken* cancel = nullptr,
                                                const std::function<void()>& on_reset = {});

// One attempt series on a target with the given busy limit: nothing on success (the callable
// keeps its own result), else the error that ended it.
using TargetAttempt = std::function<std::optional<AiCallError>(const AiTarget& target, unsigned busy_limit)>;
// `attempt` on the target with the busy retries, then on each busy fallback without them while
// the failures are busy or free-tier; the failure's translated text otherwise (for the first
// failure of the target when every fallback is busy too).
std::expected<void, std::string> run_with_fallback(const AiTarget& target, const TargetAttempt& attempt);

}  // namespace orvel::ai
