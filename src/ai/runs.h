#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/usage.h"
#include "app/dispatcher.h"

namespace orvel::net {
class CancelToken;
}

// An assistant run: its request, id, registry entry and cancel token, its events on
// `ai://stream` and the one final event that closes it.
namespace orvel::ai {

struct Upto {
    std::uint64_t chapter = 0;
    double ratio = 0;
};

struct QaTurn {
    std::string q;
    std::string a;
};

struct AiRequest {
    std::string task;
    std::string bookId;
    std::optional<std::string> provider;
    std::optional<std::string> baseUrl;
    std::string model;
    std::optional<Upto> upto;
    std::optional<std::string> question;
    std::vector<QaTurn> history;
    bool wholeBook = false;
    std::optional<std::string> selection;
    std::optional<std::string> context;
    std::optional<std::vector<std::string>> pages;
    std::optional<std::uint64_t> pageIndex;
    std::optional<std::string> imageBase64;
    std::optional<std::string> imageMime;
    bool refresh = false;
};

// Strict: unknown keys are ignored, a wrong type, a missing required key or a null where none
// is allowed fails with the reader's reason (naming "struct AiRequest", "struct Upto" or
// "struct QaTurn" where a record was expected). Records may also come as positional arrays.
std::expected<AiRequest, std::string> decode_ai_request(const nlohmann::json& value);

// "ai-<unix ms>-<counter>"; the counter starts at 1 for the process and only grows.
std::string next_run_id();

// Everything one run lends to the operations that work for it.
struct AiRun {
    AiRun(core::Core& core, std::string id, AiRequest request, AiTarget target);
    AiRun(const AiRun&) = delete;
    AiRun& operator=(const AiRun&) = delete;

    core::Core& core;
    const std::string id;
    const AiRequest request;
    const AiTarget target;
    // Set by ai_cancel or at shutdown; shared with the registry entry.
    const std::shared_ptr<net::CancelToken> cancel;

    void add_usage(const Usage& u);
    Usage usage_total() const;

private:
    mutable std::mutex usage_mu_;
    Usage usage_;
};

// The work of a run: success, or the message its error event shows.
using RunWork = std::function<std::expected<void, std::string>(AiRun& run)>;

// Registers the run and starts `work` on the runs' lane (a run that waits on the network holds
// no pool thread; runs beyond the lane's bound wait their turn); the run closes when the work
// returns. Answers the run's id.
std::string start_run(core::Core& core, AiRequest request, AiTarget target, RunWork work);

// The final event of the run ("done", or "error" with the message) with its usage and cost,
// then its removal from the registry. start_run calls it; callers that drive a run themselves
// call it exactly once.
void close_run(AiRun& run, const std::expected<void, std::string>& outcome);

// Registry of the open runs. cancel_run is idempotent; an unknown id is ignored.
void register_run(const std::string& id, std::shared_ptr<net::CancelToken> cancel);
void unregister_run(const std::string& id);
void cancel_run(std::string_view id);
bool run_is_registered(std::string_view id);

// At shutdown, before the network executor is stopped: cancels every open run and waits (up
// to `wait`) until each has sent its error event and left the registry. Answers whether all did.
bool close_all_runs(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

app::CommandResult ai_cancel(core::Core& core, const app::Args& args);

struct AiStreamEvent {
    std::string id;
    std::string kind;  // delta, reset, progress, result, done, error
    std::optional<std::string> text;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
    std::optional<nlohmann::json> data;
    std::optional<Usage> usage;
    std::optional<double> costUsd;
    std::optional<bool> cached;
};

// Absent fields are left out, never written as null.
nlohmann::ordered_json ai_stream_event_json(const AiStreamEvent& event);
// Sends the event on `ai://stream`; a failure to send is ignored.
void emit_ai_stream(const AiStreamEvent& event);
AiStreamEvent make_result_event(std::string_view run_id);

// The first 16 hex digits of the text's BLAKE3 digest.
std::string content_hash(std::string_view text);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
inline constexpr std::chrono::milliseconds k_delta_interval{33};

// The text of one streamed answer not yet sent. Deltas go out at most once per 33 ms, and
// only when a chunk arrives; both callbacks send while holding the lock, so a reset never
// falls between taking the text and sending it.
class PendingText {
public:
    explicit PendingText(std::string run_id, MonotonicClock clock = {});
    PendingText(const PendingText&) = delete;
    PendingText& operator=(const PendingText&) = delete;

    void emit_delta(std::string_view chunk);
    void emit_reset();
    // After a successful answer: the text still held, as one last delta (nothing when empty).
    void flush();

private:
    std::chrono::steady_clock::time_point now() const;
    void send_locked();

    std::string run_id_;
    MonotonicClock clock_;
    std::mutex mu_;
    std::string text_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace orvel::ai
