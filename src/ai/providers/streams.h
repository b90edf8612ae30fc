#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "ai/providers/catalogue.h"
#include "ai/providers/errors.h"
#include "ai/runs.h"
#include "ai/usage.h"

namespace orvel::net {
class CancelToken;
}

// Streamed calls: the reply is decoded as it arrives and every piece of visible text is handed
// on at once. They block the calling thread (a run's own), never the blocking pool.
namespace orvel::ai {

struct ProviderRequest;

// One streamed call to one target with its resends (a refused thinking setting, a rejected
// structured mode, a busy model up to `busy_limit` times). `on_reset` runs before each resend:
// the text `on_text` received until then is void. A cancelled token ends the call at once,
// also in a back-off. A stream silent for 300 s (900 s for a local server) ends as a time-out.
std::expected<Usage, AiCallError> read_stream_response(const AiTarget& target, const ProviderRequest& request,
                                                       const std::function<void(std::string_view)>& on_text,
                                                       const std::function<void()>& on_reset,
                                                       const net::CancelToken* cancel, unsigned busy_limit);

// Tests only: a stream ends after this much silence instead of the target's limit (none
// restores it).
void set_stream_idle_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

// The streamed answer of a run: its text goes out as "delta" events (a "reset" before each
// resend or fallback model), the last pending text only on success, the usage booked once.
// A failure is the translated text.
std::expected<void, std::string> stream_with_fallback(AiRun& run, const ProviderRequest& request,
                                                      MonotonicClock clock = {});

}  // namespace orvel::ai
