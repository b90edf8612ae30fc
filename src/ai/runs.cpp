/*
 * Takes AI tasks from a JSON request to their closing event, in the background. decode_ai_request
 * reads the request; start_run registers a cancel token under a new id, queues the work on a lane
 * and returns the id without waiting. Work reports through emit_ai_stream, with streamed text
 * batched by PendingText, and close_run sends the last event before it removes the registration.
 * The registry is the state shared between threads: cancel_run and close_all_runs signal the
 * tokens in it, and a signalled run still ends through close_run.
 */
#include "ai/runs.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ai/providers/models.h"
#include "app/args.h"
#include "app/events.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "app/panic.h"
#include "net/executor.h"
#include "util/blake3.h"
#include "util/failure.h"
#include "util/paths.h"

namespace orvel::ai {

namespace {

using nlohmann::json;
using Reason = std::unexpected<std::string>;

// ---- decoding ----

using app::record_fields::field;
using app::record_fields::nullable;
using app::record_fields::read_bool;
using app::record_fields::read_f64;
using app::record_fields::read_list;
using app::record_fields::read_string;
using app::record_fields::read_strings;
using app::record_fields::read_u64;

// The steps have all run by the time this looks at them, since they are evaluated to build the
// list. It picks which failure to report: the first in the order written.
std::expected<void, std::string> first_failure(std::initializer_list<std::expected<void, std::string>> steps) {
    for (const auto& s : steps)
        if (!s) return s;
    return {};
}

std::expected<Upto, std::string> read_upto(const json& v) {
    static constexpr std::array<std::string_view, 2> k_fields = {"chapter", "ratio"};
    auto obj = app::record_object(v, "Upto", k_fields);
    if (!obj) return Reason(obj.error());
    Upto u;
    // Both fields are read into u, which is returned only if neither failed, so a half-filled
    // position does not get out.
    auto ok = first_failure({field(*obj, "chapter", true, u.chapter, read_u64), field(*obj, "ratio", true, u.ratio, read_f64)});
    if (!ok) return Reason(ok.error());
    return u;
}

std::expected<QaTurn, std::string> read_turn(const json& v) {
    static constexpr std::array<std::string_view, 2> k_fields = {"q", "a"};
    auto obj = app::record_object(v, "QaTurn", k_fields);
    if (!obj) return Reason(obj.error());
    QaTurn t;
    auto ok = first_failure({field(*obj, "q", true, t.q, read_string), field(*obj, "a", true, t.a, read_string)});
    if (!ok) return Reason(ok.error());
    return t;
}

// ---- registry ----

struct Registry {
    // Guards runs, and is the lock that waits on emptied must hold.
    std::mutex mu;
    std::condition_variable emptied;
    // The tokens are shared with their runs, so one taken from here stays valid after its entry is
    // erased. std::less<> allows lookup by string_view without building a string.
    std::map<std::string, std::shared_ptr<net::CancelToken>, std::less<>> runs;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every run thread at exit
    return *r;
}

std::atomic<std::uint64_t> g_run_counter{1};

}  // namespace

std::expected<AiRequest, std::string> decode_ai_request(const json& value) {
    // A new request field needs a name here, a larger array size and a field step below.
    static constexpr std::array<std::string_view, 16> k_fields = {
        "task",  "bookId",  "provider", "baseUrl", "model",       "upto",      "question",  "history",
        "wholeBook", "selection", "context", "pages", "pageIndex", "imageBase64", "imageMime", "refresh"};
    auto obj = app::record_object(value, "AiRequest", k_fields);
    if (!obj) return Reason(obj.error());
    AiRequest r;
    const auto turns = [](const json& v) { return read_list<QaTurn>(v, read_turn); };
    auto ok = first_failure({
        field(*obj, "task", true, r.task, read_string),
        field(*obj, "bookId", true, r.bookId, read_string),
        field(*obj, "provider", false, r.provider, nullable(read_string)),
        field(*obj, "baseUrl", false, r.baseUrl, nullable(read_string)),
        field(*obj, "model", false, r.model, read_string),
        field(*obj, "upto", false, r.upto, nullable(read_upto)),
        field(*obj, "question", false, r.question, nullable(read_string)),
        field(*obj, "history", false, r.history, turns),
        field(*obj, "wholeBook", false, r.wholeBook, read_bool),
        field(*obj, "selection", false, r.selection, nullable(read_string)),
        field(*obj, "context", false, r.context, nullable(read_string)),
        field(*obj, "pages", false, r.pages, nullable(read_strings)),
        field(*obj, "pageIndex", false, r.pageIndex, nullable(read_u64)),
        field(*obj, "imageBase64", false, r.imageBase64, nullable(read_string)),
        field(*obj, "imageMime", false, r.imageMime, nullable(read_string)),
        field(*obj, "refresh", false, r.refresh, read_bool),
    });
    if (!ok) return Reason(ok.error());
    return r;
}

std::string next_run_id() {
    const std::uint64_t n = g_run_counter.fetch_add(1);
    // The counter separates runs started in the same millisecond: at time 1000 the first two ids
    // would be "ai-1000-1" and "ai-1000-2". The time separates them from ids of an earlier program
    // start, when the counter also began at 1.
    return fmt::format("ai-{}-{}", util::now_ms(), n);
}

// The core is held by reference and must outlive the run. The token is a shared pointer because
// the registry holds it too.
AiRun::AiRun(core::Core& c, std::string run_id, AiRequest req, AiTarget t)
    : core(c),
      id(std::move(run_id)),
      request(std::move(req)),
      target(std::move(t)),
      cancel(std::make_shared<net::CancelToken>()) {}

void AiRun::add_usage(const Usage& u) {
    // One lock over the four sums, so usage_total cannot copy a half-added call.
    std::lock_guard lock(usage_mu_);
    usage_.input += u.input;
    usage_.output += u.output;
    usage_.cacheRead += u.cacheRead;
    usage_.cacheWrite += u.cacheWrite;
}

Usage AiRun::usage_total() const {
    std::lock_guard lock(usage_mu_);
    return usage_;
}

void register_run(const std::string& id, std::shared_ptr<net::CancelToken> cancel) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // A repeated id replaces the older token, which can then no longer be cancelled by id.
    r.runs.insert_or_assign(id, std::move(cancel));
}

void unregister_run(const std::string& id) {
    auto& r = registry();
    {
        std::lock_guard lock(r.mu);
        r.runs.erase(id);
    }
    // Sent after each removal, not just the last; close_all_runs checks for itself whether the map
    // is empty.
    r.emptied.notify_all();
}

// An unknown or already ended id does nothing. The copied pointer keeps the token alive if the run
// unregisters between the lookup and the cancel.
void cancel_run(std::string_view id) {
    std::shared_ptr<net::CancelToken> token;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        if (auto it = r.runs.find(id); it != r.runs.end()) token = it->second;
    }
    // Outside the lock: cancelling wakes the run's waits.
    if (token) token->cancel();
}

// True from start_run until close_run has sent the last event, so also while the run waits for a
// free thread.
bool run_is_registered(std::string_view id) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.runs.contains(id);
}

// Cancels the registered runs and waits for them to unregister. True as soon as the registry is
// empty, false if a run is still there when the time is up.
bool close_all_runs(std::chrono::milliseconds wait) {
    auto& r = registry();
    std::vector<std::shared_ptr<net::CancelToken>> tokens;
    {
        std::lock_guard lock(r.mu);
        // Copied so that the cancelling below happens without the lock, which ending runs need in
        // order to unregister.
        for (const auto& [id, token] : r.runs) tokens.push_back(token);
    }
    for (const auto& t : tokens) t->cancel();
    std::unique_lock lock(r.mu);
    // The condition is tested before sleeping, so runs that ended between the two locks are not
    // missed.
    return r.emptied.wait_for(lock, wait, [&] { return r.runs.empty(); });
}

app::CommandResult ai_cancel(core::Core&, const app::Args& args) {
    // Signals and returns without waiting; the end of the run shows in its closing event.
    cancel_run(args.text("id"));
    return nullptr;
}

// A cancelled run closes as "error" with the cancel message as its text; there is no separate kind
// for it.
void close_run(AiRun& run, const std::expected<void, std::string>& outcome) {
    AiStreamEvent event{.id = run.id, .kind = outcome ? "done" : "error"};
    if (!outcome) event.text = outcome.error();
    // Set for failed runs too, since calls made before the failure used tokens.
    event.usage = run.usage_total();
    const auto price = model_price(run.target.provider.id, run.target.model);
    // A model without a known price reports a cost of 0, so the field is present either way.
    event.costUsd = price ? usage_cost(*event.usage, *price) : 0.0;
    emit_ai_stream(event);
    // Comes after the event, so a run that has left the registry has already tried to send its
    // last event.
    unregister_run(run.id);
}

std::string start_run(core::Core& core, AiRequest request, AiTarget target, RunWork work) {
    auto run = std::make_shared<AiRun>(core, next_run_id(), std::move(request), std::move(target));
    // Must come before posting: a quick run could otherwise unregister first, and its entry would
    // then be added and stay.
    register_run(run->id, run->cancel);
    // Runs beyond the lane's bound wait for a free thread; a cancel before then ends them
    // as soon as they start.
    app::ai_run_lane().post([run, work = std::move(work)] {
        // The text reported when the work throws something other than a Failure; the details go to
        // the log.
        std::expected<void, std::string> outcome = std::unexpected(std::string("internal error"));
        try {
            if (run->cancel->cancelled()) outcome = std::unexpected(app::translate("ai.err.cancelled"));
            else outcome = work(*run);
        } catch (const Failure& f) {
            // A Failure carries its own message, which is passed on as the outcome.
            outcome = std::unexpected(std::string(f.what()));
        } catch (...) {
            app::log_current_exception();
        }
        // Reached after success, error and exception alike. Without it the id would stay
        // registered and close_all_runs would wait its full time.
        app::run_guarded([&] { close_run(*run, outcome); });
    });
    return run->id;
}

// Fields keep the order written here. The optional ones are tested for presence, not value, so a
// done of 0 or a cached of false is still sent.
nlohmann::ordered_json ai_stream_event_json(const AiStreamEvent& e) {
    nlohmann::ordered_json out;
    out["id"] = e.id;
    out["kind"] = e.kind;
    if (e.text) out["text"] = *e.text;
    if (e.done) out["done"] = *e.done;
    if (e.total) out["total"] = *e.total;
    if (e.data) out["data"] = nlohmann::ordered_json(*e.data);
    if (e.usage) out["usage"] = usage_json(*e.usage);
    if (e.costUsd) out["costUsd"] = *e.costUsd;
    if (e.cached) out["cached"] = *e.cached;
    return out;
}

void emit_ai_stream(const AiStreamEvent& event) {
    try {
        app::emit_ordered("ai://stream", ai_stream_event_json(event));
    } catch (...) {
        // An event that cannot be sent is dropped; the run goes on.
    }
}

AiStreamEvent make_result_event(std::string_view run_id) { return AiStreamEvent{.id = std::string(run_id), .kind = "result"}; }

// Serves as part of the key for cached summaries: equal text gives an equal hash, and a change to
// the hash or its length would make stored entries miss.
std::string content_hash(std::string_view text) { return util::Blake3Hasher().update(text).finalize_hex(8); }

PendingText::PendingText(std::string run_id, MonotonicClock clock)
    : run_id_(std::move(run_id)), clock_(std::move(clock)), last_(now()) {}

std::chrono::steady_clock::time_point PendingText::now() const {
    // Without a clock passed in, the steady clock is used.
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller holds mu_, which also keeps events in the order of their text.
void PendingText::send_locked() {
    AiStreamEvent e{.id = run_id_, .kind = "delta"};
    e.text = std::move(text_);
    // A moved-from string has no guaranteed content, so it is emptied before reuse.
    text_.clear();
    emit_ai_stream(e);
}

// There is no timer: text waits until a later chunk finds the interval over, or until flush. If
// the interval were 50 ms, chunks at 20, 40 and 60 ms would go out as one event at 60.
void PendingText::emit_delta(std::string_view chunk) {
    std::lock_guard lock(mu_);
    text_.append(chunk);
    const auto t = now();
    // A clock that steps back counts as no time passed.
    const auto elapsed = t > last_ ? t - last_ : std::chrono::steady_clock::duration::zero();
    if (elapsed >= k_delta_interval) {
        send_locked();
        // Read again after sending, so the time spent sending does not count towards the next
        // interval.
        last_ = now();
    }
}

void PendingText::emit_reset() {
    std::lock_guard lock(mu_);
    // Drops unsent text before the reset; left in place, it would appear after it as part of the
    // new answer.
    text_.clear();
    emit_ai_stream(AiStreamEvent{.id = run_id_, .kind = "reset"});
}

// Needed at the end of a stream, where no further chunk would push out the rest. With nothing
// pending it sends no event.
void PendingText::flush() {
    std::lock_guard lock(mu_);
    if (!text_.empty()) send_locked();
}

}  // namespace orvel::ai
