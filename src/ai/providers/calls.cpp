/*
 * Sends a whole request to an AI service and turns the answer into visible text and token counts,
 * resending or changing the model when the failure allows it. Control runs inwards:
 * call_with_fallback gives run_with_fallback a callable that runs call_provider for one model, and
 * call_provider repeats call_attempt until a reply arrives or after_failed_attempt returns the
 * error that ends the series. AttemptState carries the JSON mode and the busy count through one
 * series and starts afresh for the next model. The reply readers take absent or mistyped fields as
 * empty text or zero, so an odd but parseable answer still succeeds.
 */
#include "ai/providers/calls.h"

#include <algorithm>
#include <array>
#include <span>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/providers/requests.h"
#include "ai/providers/structured.h"
#include "app/log.h"
#include "net/executor.h"
#include "util/unicode.h"

namespace orvel::ai {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The value a JSON pointer names (plain tokens only, as written in this file), or null.
const json* at(const json& v, std::string_view pointer) {
    // Each round takes one token off the front: "/candidates/0" looks up the key "candidates",
    // then index 0. An empty pointer names v itself, and the result points into v.
    const json* cur = &v;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the "/"
        const std::size_t end = std::min(pointer.find('/'), pointer.size());
        const std::string token(pointer.substr(0, end));
        pointer.remove_prefix(end);
        if (cur->is_object()) {
            auto it = cur->find(token);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            // The digit check and the nine-digit limit keep std::stoul from throwing, as 999999999
            // fits even a 32-bit unsigned long.
            if (token.empty() || token.size() > 9 || !std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; }))
                return nullptr;
            const std::size_t i = std::stoul(token);
            if (i >= cur->size()) return nullptr;
            cur = &(*cur)[i];
        } else {
            return nullptr;
        }
    }
    return cur;
}

// Counts come only from integers that fit 64 unsigned bits; anything else is 0.
std::uint64_t count_at(const json& v, const char* pointer) {
    const json* n = at(v, pointer);
    if (!n) return 0;
    if (n->is_number_unsigned()) return n->get<std::uint64_t>();
    if (n->is_number_integer()) {
        const auto i = n->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    return 0;
}

bool string_at_is(const json& v, const char* pointer, std::string_view s) {
    const json* x = at(v, pointer);
    return x && x->is_string() && x->get_ref<const std::string&>() == s;
}

// Stops at 0, because an unsigned 5 - 8 would wrap to a huge token count.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string joined_texts(const json& parts, bool need_text_type) {
    std::string out;
    if (!parts.is_array()) return out;
    for (const auto& p : parts) {
        if (!p.is_object()) continue;
        if (need_text_type && !string_at_is(p, "/type", "text")) continue;
        auto it = p.find("text");
        if (it != p.end() && it->is_string()) out += it->get_ref<const std::string&>();
    }
    return out;
}

std::atomic<unsigned> g_backoff_divisor{1};

// These words rule out a busy verdict whatever the status. They are searched in lower-cased text,
// so a new one must be lower case too.
constexpr std::array<std::string_view, 4> k_quota_words{"quota", "billing", "credit", "payment"};
constexpr std::array<std::string_view, 3> k_busy_words{"overloaded", "high demand", "unavailable"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// One attempt: send, check the status, read the reply.
std::expected<CallReply, AiCallError> call_attempt(const AiTarget& target, const ProviderRequest& request,
                                                   JsonMode mode, const net::CancelToken* cancel) {
    auto built = build_provider_request(target, request, mode, false);
    if (!built) return std::unexpected(AiCallError{AiCallError::Other{built.error()}});
    net::HttpRequest http = std::move(built->http);
    http.total_timeout = call_timeout(target);
    // Stays 0 until the response head arrives, which lets the error branch below tell a failed
    // connection from a body that broke off after a 2xx status.
    long status = 0;
    http.on_response = [&status](const net::HttpResponse& r) -> std::optional<std::string> {
        status = r.status;
        return std::nullopt;
    };
    auto response = net::await_call(net::ai_client(), std::move(http), cancel);
    if (!response) {
        const auto& e = response.error();
        // Failures after the head arrived (the body unreadable or too slow) are not network
        // failures of the call.
        if (status != 0 && success_status(status) && e.kind != net::HttpError::Kind::Cancelled)
            return std::unexpected(AiCallError{AiCallError::Other{e.text}});
        return std::unexpected(network_call_error(e));
    }
    if (!success_status(response->status)) {
        if (response->body.size() > k_error_body_limit) response->body.resize(k_error_body_limit);
        return std::unexpected(http_call_error(*response));
    }
    auto doc = parse_service_json(response->body);
    if (!doc) return std::unexpected(AiCallError{AiCallError::Other{"error decoding response body"}});
    auto reply = read_whole_reply(target.provider.protocol, *doc);
    if (!reply) return reply;
    // The filter keeps state between the two calls, so finish comes after the strip and its text
    // goes at the end.
    ThinkFilter filter;
    std::string visible = strip_think_blocks(filter, reply->text);
    visible += finish(filter);
    reply->text = std::move(visible);
    return reply;
}

}  // namespace

// The limit covers one attempt, not the series: three attempts at an online service may take 3 x
// 300 s plus the back-off waits.
std::chrono::milliseconds call_timeout(const AiTarget& target) {
    return target.provider.local ? k_local_call_timeout : k_call_timeout;
}

Usage anthropic_usage(const json& u) {
    if (!u.is_object()) return {};
    return Usage{count_at(u, "/input_tokens"), count_at(u, "/output_tokens"), count_at(u, "/cache_read_input_tokens"),
                 count_at(u, "/cache_creation_input_tokens")};
}

// The prompt count includes cached tokens, which are taken out so that none counts twice: 1000
// prompt tokens with 800 cached give 200 input and 800 cached.
Usage openai_usage(const json& u) {
    const std::uint64_t cached = count_at(u, "/prompt_tokens_details/cached_tokens");
    return Usage{minus(count_at(u, "/prompt_tokens"), cached), count_at(u, "/completion_tokens"), cached, 0};
}

Usage gemini_usage(const json& u) {
    const std::uint64_t cached = count_at(u, "/cachedContentTokenCount");
    const std::uint64_t output = count_at(u, "/candidatesTokenCount") + count_at(u, "/thoughtsTokenCount");
    return Usage{minus(count_at(u, "/promptTokenCount"), cached), output, cached, 0};
}

// A blocked prompt is refused at once. A blocking finish reason counts only when no visible text
// was found, so an answer stopped halfway is returned as far as it got. A reply without candidates
// gives empty text.
std::expected<std::string, AiCallError::Refused> gemini_reply_text(const json& v) {
    if (const json* block = at(v, "/promptFeedback/blockReason"); block && block->is_string())
        return std::unexpected(AiCallError::Refused{});
    const json* c = at(v, "/candidates/0");
    if (!c) return std::string();
    std::string text;
    if (const json* parts = at(*c, "/content/parts"); parts && parts->is_array()) {
        for (const auto& p : *parts) {
            if (!p.is_object()) continue;
            if (auto t = p.find("thought"); t != p.end() && t->is_boolean() && t->get<bool>()) continue;
            if (auto t = p.find("text"); t != p.end() && t->is_string()) text += t->get_ref<const std::string&>();
        }
    }
    if (text.empty() && c->is_object()) {
        static constexpr std::array<std::string_view, 5> blocked{"SAFETY", "PROHIBITED_CONTENT", "BLOCKLIST",
                                                                 "RECITATION", "SPII"};
        auto r = c->find("finishReason");
        if (r != c->end() && r->is_string() && std::ranges::find(blocked, r->get_ref<const std::string&>()) != blocked.end())
            return std::unexpected(AiCallError::Refused{});
    }
    return text;
}

std::expected<CallReply, AiCallError> read_whole_reply(ProviderProtocol protocol, const json& reply) {
    const auto refused = [] { return std::unexpected(AiCallError{AiCallError::Refused{}}); };
    const auto usage_of = [&](const char* key, Usage (*reader)(const json&)) {
        if (!reply.is_object()) return Usage{};
        auto it = reply.find(key);
        return it == reply.end() ? Usage{} : reader(*it);
    };
    switch (protocol) {
        case ProviderProtocol::anthropic: {
            if (string_at_is(reply, "/stop_reason", "refusal")) return refused();
            const json* content = at(reply, "/content");
            return CallReply{content ? joined_texts(*content, true) : std::string(), usage_of("usage", anthropic_usage)};
        }
        case ProviderProtocol::openai: {
            if (string_at_is(reply, "/choices/0/finish_reason", "content_filter")) return refused();
            std::string text;
            if (const json* content = at(reply, "/choices/0/message/content")) {
                // Content may also be an array of parts; null or an object goes the same way and
                // comes out as empty text.
                if (content->is_string()) text = content->get<std::string>();
                else text = joined_texts(*content, false);
            }
            return CallReply{std::move(text), usage_of("usage", openai_usage)};
        }
        case ProviderProtocol::gemini: {
            auto text = gemini_reply_text(reply);
            if (!text) return refused();
            return CallReply{std::move(*text), usage_of("usageMetadata", gemini_usage)};
        }
        case ProviderProtocol::ollama: {
            const json* content = at(reply, "/message/content");
            std::string text = content && content->is_string() ? content->get<std::string>() : std::string();
            return CallReply{std::move(text), Usage{count_at(reply, "/prompt_eval_count"), count_at(reply, "/eval_count"), 0, 0}};
        }
    }
    return CallReply{};
}

// Quota words are tested before the status, so a 429 with "insufficient_quota" is not busy, while
// a 429 without such words is. Status 0 gives nothing to judge by, so there the words alone
// decide, and "Overloaded" matches once lower-cased.
bool is_busy_error(const AiCallError& error) {
    const auto* e = error.http();
    if (!e) return false;
    const std::string text = util::to_lower_full(e->code + " " + e->message);
    if (contains_any(text, k_quota_words)) return false;
    switch (e->status) {
        case 429: case 500: case 502: case 503: case 504: case 529: return true;
        case 0: return contains_any(text, k_busy_words);
        default: return false;
    }
}

// A free-tier 429 that mentions a quota fails is_busy_error, so it gets no busy retry on the same
// model, but the second test still moves it on.
bool moves_to_fallback(const AiCallError& error) { return is_busy_error(error) || parse_free_tier_limit(error).has_value(); }

std::chrono::milliseconds backoff_delay(unsigned attempt) {
    // Attempts past the table reuse its last delay. With a busy limit of 2 the waits are 1200 ms
    // and 3000 ms; a divisor of 100 makes them 12 ms and 30 ms.
    static constexpr std::array<std::chrono::milliseconds, 3> delays{1200ms, 3000ms, 6000ms};
    return delays[std::min(attempt, 2u)] / std::max(1u, g_backoff_divisor.load());
}

void set_backoff_divisor_for_tests(unsigned divisor) { g_backoff_divisor = std::max(1u, divisor); }

bool backoff_sleep(unsigned attempt, const net::CancelToken* cancel) {
    const auto delay = backoff_delay(attempt);
    if (cancel) return !cancel->wait_for(delay);
    std::this_thread::sleep_for(delay);
    return true;
}

// The chosen model is left out, so it isn't asked again after its own series has failed. The
// copies differ from the target only in the model.
std::vector<AiTarget> busy_fallback_targets(const AiTarget& target) {
    std::vector<AiTarget> out;
    for (std::string_view m : target.provider.busyFallback) {
        if (m == target.model) continue;
        AiTarget f = target;
        f.model = std::string(m);
        out.push_back(std::move(f));
    }
    return out;
}

// Starting at prompt without a schema also turns off the 400 and 422 resend in
// after_failed_attempt.
AttemptState first_attempt(const AiTarget& target, const ProviderRequest& request, unsigned busy_limit) {
    return AttemptState{request.schema ? target.provider.json : JsonMode::prompt, 0, busy_limit};
}

// At most one rule applies to a failure, and only the busy rule uses up a retry: with a limit of
// 2, the third busy failure ends the series. The caller must pass the same state object after each
// attempt, or the count starts again.
std::optional<AiCallError> after_failed_attempt(const AiTarget& target, AttemptState& state, AiCallError error,
                                                const net::CancelToken* cancel, const std::function<void()>& on_reset) {
    const auto reset = [&] {
        // Calling an empty std::function would throw, and call_provider passes none.
        if (on_reset) on_reset();
    };
    if (learn_no_thinking_model(target, error)) {
        reset();
        return std::nullopt;
    }
    const auto* http = error.http();
    // This happens at most once in a series: the mode is prompt afterwards, so a second 400 no
    // longer meets the condition.
    if (state.json_mode != JsonMode::prompt && http && (http->status == 400 || http->status == 422)) {
        reset();
        state.json_mode = JsonMode::prompt;
        return std::nullopt;
    }
    if (is_busy_error(error) && state.attempt < state.busy_limit) {
        app::log_info(fmt::format("ai {} {}: busy, retry {}", target.provider.id, target.model, state.attempt + 1));
        // The reset comes before the wait, so it has also run when the wait is cancelled and the
        // series ends.
        reset();
        if (!backoff_sleep(state.attempt, cancel)) return AiCallError{AiCallError::Cancelled{}};
        // Raised only after the wait, because delays count from 0: the first retry is logged as 1
        // but waits 1200 ms.
        ++state.attempt;
        return std::nullopt;
    }
    return error;
}

std::expected<CallReply, AiCallError> call_provider(const AiTarget& target, const ProviderRequest& request,
                                                    unsigned busy_limit, const net::CancelToken* cancel) {
    AttemptState state = first_attempt(target, request, busy_limit);
    for (;;) {
        // Checked before each send, the first included, so a call cancelled beforehand sends
        // nothing.
        if (cancel && cancel->cancelled()) return std::unexpected(AiCallError{AiCallError::Cancelled{}});
        auto reply = call_attempt(target, request, state.json_mode, cancel);
        if (reply) return reply;
        if (auto end = after_failed_attempt(target, state, std::move(reply.error()), cancel)) return std::unexpected(*end);
    }
}

// An empty optional from the callable means success, so the tests here read the opposite way from
// those on std::expected.
std::expected<void, std::string> run_with_fallback(const AiTarget& target, const TargetAttempt& attempt) {
    auto first = attempt(target, k_busy_retries);
    if (!first) return {};
    if (!moves_to_fallback(*first)) return std::unexpected(classify_ai_error(target, *first));
    for (const AiTarget& f : busy_fallback_targets(target)) {
        app::log_info(fmt::format("ai {}: {} unavailable, trying {}", target.provider.id, target.model, f.model));
        // With a limit of 0 a busy fallback fails without a back-off, and the next one is tried
        // straight away.
        auto next = attempt(f, 0);
        if (!next) return {};
        // Other failures, such as a cancel or a refusal, end the walk here and are described for
        // the fallback that gave them.
        if (!moves_to_fallback(*next)) return std::unexpected(classify_ai_error(f, *next));
    }
    return std::unexpected(classify_ai_error(target, *first));
}

std::expected<CallReply, std::string> call_with_fallback(const AiTarget& target, const ProviderRequest& request,
                                                         const net::CancelToken* cancel) {
    CallReply reply;
    // The callable runs before run_with_fallback returns, so it can fill the local reply by
    // reference. Only a successful attempt writes to it.
    auto done = run_with_fallback(target, [&](const AiTarget& t, unsigned limit) -> std::optional<AiCallError> {
        auto r = call_provider(t, request, limit, cancel);
        if (!r) return std::move(r.error());
        reply = std::move(*r);
        return std::nullopt;
    });
    if (!done) return std::unexpected(done.error());
    return reply;
}

}  // namespace orvel::ai
