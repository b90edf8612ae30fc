/*
 * Makes a run's complete model calls and books the tokens they used. repair_json drives structured
 * answers: it sends the request, tries to extract JSON, and on failure sends the reply back once
 * through repair_request. Both of its calls go through booked_call; code that uses
 * call_cancellable directly has to call note_call_usage itself.
 */
#include "ai/cancellable.h"

#include <nlohmann/json.hpp>

#include "ai/providers/requests.h"
#include "ai/providers/structured.h"
#include "ai/runs.h"
#include "app/i18n.h"
#include "net/executor.h"

namespace orvel::ai {

namespace {

constexpr std::size_t k_repair_reply_chars = 12000;

// The first `count` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls just before the lead
        // byte of the next character. For "aéb" and a count of 2 it stops at byte 3 and returns
        // "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, i);
}

std::expected<CallReply, std::string> booked_call(AiRun& run, const ProviderRequest& request) {
    auto reply = call_cancellable(run, request);
    if (reply) note_call_usage(run, reply->usage);
    return reply;
}

}  // namespace

std::expected<CallReply, std::string> call_cancellable(AiRun& run, const ProviderRequest& request) {
    auto reply = call_with_fallback(run.target, request, run.cancel.get());
    // The cancel text replaces the error only when the call failed. A reply that finished before
    // the cancel is still returned, so its tokens can be booked.
    if (run.cancel->cancelled() && !reply) return std::unexpected(app::translate("ai.err.cancelled"));
    return reply;
}

void note_call_usage(AiRun& run, const Usage& usage) {
    record_ai_usage(run.core, usage_model_key(run.target.provider.id, run.target.model), usage);
    run.add_usage(usage);
}

// Takes over only the schema and the token limit; the first request's content, images included, is
// not sent again. Without a schema its place in the prompt stays empty.
ProviderRequest repair_request(const ProviderRequest& first, std::string_view reply) {
    ProviderRequest r;
    r.system = "You convert text into valid JSON. Reply with the JSON value only, no code fences.";
    r.effort = "low";
    r.schema = first.schema;
    r.max_tokens = first.max_tokens;
    // nlohmann's objects keep their keys in byte order, so dump() is the compact sorted form.
    const std::string schema = first.schema ? first.schema->dump() : std::string();
    std::string text = "Rewrite the following as valid JSON matching this JSON Schema:\n";
    text += schema;
    text += "\n\n<text>\n";
    text += first_chars(reply, k_repair_reply_chars);
    text += "\n</text>";
    r.content.push_back(nlohmann::json{{"type", "text"}, {"text", std::move(text)}});
    return r;
}

std::expected<nlohmann::json, std::string> repair_json(AiRun& run, const ProviderRequest& request) {
    auto first = booked_call(run, request);
    if (!first) return std::unexpected(first.error());
    if (auto value = extract_json(first->text)) return std::move(*value);
    // A cancel that arrives as the first reply finishes must not start a second call.
    if (run.cancel->cancelled()) return std::unexpected(app::translate("ai.err.cancelled"));
    auto second = booked_call(run, repair_request(request, first->text));
    if (!second) return std::unexpected(second.error());
    if (auto value = extract_json(second->text)) return std::move(*value);
    return std::unexpected(app::translate("ai.err.badResponse"));
}

}  // namespace orvel::ai
