/*
 * Runs one streamed model call in three layers, all blocking the calling thread. The innermost
 * makes a single attempt: network callbacks feed the arriving bytes to a decoder, which hands on
 * visible text, while the caller waits and then sorts out how the attempt ended. The middle layer
 * repeats attempts on one target until one succeeds or the failure is final, and the outer one
 * goes through the run's fallback targets. Since text is emitted before the outcome is known, a
 * reset has to void it before anything is sent again.
 */
#include "ai/providers/streams.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "ai/cancellable.h"
#include "ai/providers/calls.h"
#include "ai/providers/requests.h"
#include "ai/providers/stream_decode.h"
#include "app/i18n.h"
#include "net/executor.h"

namespace orvel::ai {

namespace {

// What the loop thread and the calling thread share during one attempt. Once `closed` is set
// the loop thread touches nothing of the caller's (a dropped transfer may still deliver).
struct AttemptShared {
    // The reader keeps a reference to the caller's function, not a copy, so it may be fed only
    // while stream_attempt has not returned.
    AttemptShared(ProviderProtocol protocol, const std::function<void(std::string_view)>& on_text)
        : reader(protocol, [&on_text](std::string_view t) { on_text(t); }) {}

    std::mutex mu;
    bool closed = false;
    // Stays 0, which is no success, until on_response stores the real one; on_data relies on it to
    // tell answer bytes from an error body.
    long status = 0;
    std::string error_body;
    StreamReader reader;
    std::optional<AiCallError> failure;
};

std::atomic<std::int64_t> g_idle_limit_ms{0};  // tests only; 0: the target's own

bool success_status(long status) { return status >= 200 && status <= 299; }

std::expected<Usage, AiCallError> stream_attempt(const AiTarget& target, const ProviderRequest& request, JsonMode mode,
                                                 const std::function<void(std::string_view)>& on_text,
                                                 const net::CancelToken* cancel) {
    auto built = build_provider_request(target, request, mode, true);
    if (!built) return std::unexpected(AiCallError{AiCallError::Other{built.error()}});
    net::HttpRequest http = std::move(built->http);
    // No limit on the whole answer: only a silence this long ends it.
    http.total_timeout.reset();
    const auto test_limit = g_idle_limit_ms.load();
    http.read_timeout = test_limit > 0 ? std::chrono::milliseconds(test_limit) : call_timeout(target);

    // Shared ownership, because the callbacks can outlive this call.
    auto shared = std::make_shared<AttemptShared>(target.provider.protocol, on_text);
    http.on_response = [shared](const net::HttpResponse& r) -> std::optional<std::string> {
        std::lock_guard lock(shared->mu);
        shared->status = r.status;
        return std::nullopt;
    };
    http.on_data = [shared, cancel](std::string_view bytes) -> std::optional<std::string> {
        std::lock_guard lock(shared->mu);
        // Must come before any use of `cancel` or the reader: both lead to objects of the caller
        // that may be gone by then.
        if (shared->closed) return std::string("closed");
        if (!success_status(shared->status)) {
            // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of room
            // left, a 50-byte chunk adds its first 10 and later chunks add nothing.
            const std::size_t room = k_error_body_limit - std::min(k_error_body_limit, shared->error_body.size());
            shared->error_body.append(bytes.substr(0, room));
            return std::nullopt;
        }
        if (cancel && cancel->cancelled()) {
            shared->failure = AiCallError{AiCallError::Cancelled{}};
            return std::string("cancelled");
        }
        // `on_text` runs in here with the lock held, so the attempt cannot return while a piece is
        // being delivered.
        if (auto e = shared->reader.feed(bytes)) {
            shared->failure = std::move(*e);
            return std::string("stream failed");
        }
        return std::nullopt;
    };

    auto result = net::await_call(net::ai_client(), std::move(http), cancel);
    std::lock_guard lock(shared->mu);
    shared->closed = true;
    // Looked at before `result`: a callback that stopped the transfer left the real cause here,
    // and the transfer's own error would hide it.
    if (shared->failure) return std::unexpected(std::move(*shared->failure));
    if (cancel && cancel->cancelled()) return std::unexpected(AiCallError{AiCallError::Cancelled{}});
    if (!result) return std::unexpected(network_call_error(result.error()));
    if (!success_status(result->status)) return std::unexpected(http_call_error(result->status, shared->error_body));
    return shared->reader.finish();
}

}  // namespace

void set_stream_idle_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
    // At least 1, since a stored 0 means no override.
    g_idle_limit_ms = limit ? std::max<std::int64_t>(limit->count(), 1) : 0;
}

std::expected<Usage, AiCallError> read_stream_response(const AiTarget& target, const ProviderRequest& request,
                                                       const std::function<void(std::string_view)>& on_text,
                                                       const std::function<void()>& on_reset,
                                                       const net::CancelToken* cancel, unsigned busy_limit) {
    AttemptState state = first_attempt(target, request, busy_limit);
    for (;;) {
        // The mode is read from `state` anew for each attempt.
        auto got = stream_attempt(target, request, state.json_mode, on_text, cancel);
        if (got) return got;
        if (auto end = after_failed_attempt(target, state, std::move(got.error()), cancel, on_reset))
            return std::unexpected(std::move(*end));
    }
}

std::expected<void, std::string> stream_with_fallback(AiRun& run, const ProviderRequest& request, MonotonicClock clock) {
    // A request that may not be sent at all (a key for plain http to another computer) is
    // refused with its own text before anything goes out.
    if (auto built = build_provider_request(run.target, request, JsonMode::prompt, true); !built)
        return std::unexpected(built.error());
    PendingText pending(run.id, std::move(clock));
    const std::function<void(std::string_view)> on_text = [&pending](std::string_view t) { pending.emit_delta(t); };
    const std::function<void()> on_reset = [&pending] { pending.emit_reset(); };
    std::optional<Usage> usage;
    bool first = true;
    auto outcome = run_with_fallback(run.target, [&](const AiTarget& target, unsigned busy_limit) -> std::optional<AiCallError> {
        // Voids what the previous target emitted; with three targets tried, this runs twice.
        // Resends to the same target reset through `on_reset`.
        if (!first) pending.emit_reset();
        first = false;
        auto got = read_stream_response(target, request, on_text, on_reset, run.cancel.get(), busy_limit);
        if (!got) return std::move(got.error());
        usage = *got;
        return std::nullopt;
    });
    // Only a failed run turns into the cancelled text; an answer completed before the cancel still
    // counts.
    if (run.cancel->cancelled() && !outcome) return std::unexpected(app::translate("ai.err.cancelled"));
    if (!outcome) return outcome;
    pending.flush();
    note_call_usage(run, usage.value_or(Usage{}));
    return {};
}

}  // namespace orvel::ai
