/*
 * Finds and translates the text on one comic page through a vision model. run_bubbles first looks
 * for a stored result under the page index and a hash of the image, and only on a miss checks the
 * model and sends the image with a JSON schema. The reply passes through shape_bubbles, which
 * drops unusable candidates and clips boxes to the page, before it is stored and emitted. Failures
 * return earlier, so a bad reply is not cached.
 */
#include "ai/bubbles.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "ai/cancellable.h"
#include "ai/prompts.h"
#include "ai/providers/models.h"
#include "ai/providers/requests.h"
#include "ai/runs.h"
#include "ai/tasks.h"
#include "app/i18n.h"

namespace orvel::ai {

namespace {

using nlohmann::json;

// Upper bound for a raw coordinate, where 1.0 is the page edge. A slight overshoot such as 1.2 is
// accepted and clipped later by shape_bubbles, while a value such as 120 rejects the whole
// candidate.
constexpr double k_coordinate_limit = 1.5;

// A member of another type, null included, counts as absent and gives the fallback.
std::string string_or(const json& object, const char* name, std::string fallback) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// A box read from a candidate: x, y, w, h all numbers within [0, 1.5].
std::optional<std::array<double, 4>> box_of(const json& candidate) {
    static constexpr std::array<const char*, 4> k_names = {"x", "y", "w", "h"};
    std::array<double, 4> box{};
    for (std::size_t i = 0; i < k_names.size(); ++i) {
        auto it = candidate.find(k_names[i]);
        if (it == candidate.end() || !it->is_number()) return std::nullopt;
        const double v = it->get<double>();
        // Written as a negated range test so that NaN fails too; 0 and the limit itself pass.
        if (!(v >= 0 && v <= k_coordinate_limit)) return std::nullopt;
        box[i] = v;
    }
    return box;
}

void emit_result(const AiRun& run, json data, bool cached) {
    AiStreamEvent e = make_result_event(run.id);
    e.data = std::move(data);
    if (cached) e.cached = true;
    emit_ai_stream(e);
}

// An explicit setting on the target wins, even when it is false; the model lookup is used only
// when none is set.
bool target_reads_images(const AiTarget& target) {
    return target.vision ? *target.vision : model_has_vision(target.provider, target.model);
}

}  // namespace

// Both object levels require all their properties and forbid others. shape_bubbles still checks
// each field, since a reply may not follow the schema.
json bubbles_schema() {
    const json string_type{{"type", "string"}};
    const json number_type{{"type", "number"}};
    const json bubble{{"additionalProperties", false},
                      {"properties",
                       {{"h", number_type},
                        {"text", string_type},
                        {"translation", string_type},
                        {"w", number_type},
                        {"x", number_type},
                        {"y", number_type}}},
                      {"required", json::array({"text", "translation", "x", "y", "w", "h"})},
                      {"type", "object"}};
    return json{{"additionalProperties", false},
                {"properties", {{"bubbles", {{"items", bubble}, {"type", "array"}}}, {"language", string_type}}},
                {"required", json::array({"language", "bubbles"})},
                {"type", "object"}};
}

std::optional<json> shape_bubbles(const json& reply) {
    std::string language;
    const json* candidates = nullptr;
    if (reply.is_object()) {
        language = string_or(reply, "language", "");
        // Points into `reply` rather than copying, so `reply` must stay alive and unchanged
        // through the loop below.
        if (auto it = reply.find("bubbles"); it != reply.end() && it->is_array()) candidates = &*it;
    } else if (reply.is_array()) {
        // A bare array is taken as the bubble list itself, and the language then stays empty.
        candidates = &reply;
    }
    if (!candidates) return std::nullopt;

    json bubbles = json::array();
    for (const auto& candidate : *candidates) {
        if (!candidate.is_object()) continue;
        const auto box = box_of(candidate);
        if (!box) continue;
        const auto [x, y, w, h] = *box;
        // The corner is clipped first, then the size to the room left. x = 0.9 with w = 0.3 gives
        // a width of about 0.1, and x = 1.2 gives left = 1.0 with width 0; such a flat box is
        // kept.
        const double left = std::min(x, 1.0);
        const double top = std::min(y, 1.0);
        std::string text = string_or(candidate, "text", "");
        // A missing translation shows the original text. The fallback is passed by value, so
        // `text` is still whole when it is moved into the bubble below.
        std::string translation = string_or(candidate, "translation", text);
        bubbles.push_back(json{{"h", std::min({h, 1.0, 1.0 - top})},
                               {"text", std::move(text)},
                               {"translation", std::move(translation)},
                               {"w", std::min({w, 1.0, 1.0 - left})},
                               {"x", left},
                               {"y", top}});
    }
    // run_bubbles turns this into an error and stores nothing, whereas an empty list is cached as
    // a page without text.
    if (bubbles.empty() && !candidates->empty()) return std::nullopt;
    return json{{"bubbles", std::move(bubbles)}, {"language", std::move(language)}};
}

std::expected<void, std::string> run_bubbles(AiRun& run) {
    const AiRequest& req = run.request;
    if (!req.imageBase64) return std::unexpected(app::translate("ai.err.noImage"));
    // A request without a page index shares the key of page 0; the image hash is passed along to
    // tell different images apart.
    const std::string key = std::to_string(req.pageIndex.value_or(0));
    const std::string hash = content_hash(*req.imageBase64);
    // A refresh skips only the lookup; the new result is still stored under the same key.
    if (!req.refresh) {
        // A stored result that no longer parses is a miss: asked again and replaced.
        if (auto hit = ai_cache_get(run.core, req.bookId, "bubbles", key, hash)) {
            // With exceptions turned off, broken JSON comes back as a discarded value instead of
            // throwing.
            json stored = json::parse(*hit, nullptr, false);
            if (!stored.is_discarded()) {
                emit_result(run, std::move(stored), true);
                return {};
            }
        }
    }
    // After the cache: a page read before is shown even with a model that cannot read images.
    if (!target_reads_images(run.target))
        return std::unexpected(app::translate_with("ai.err.noVisionModel", {{"model", run.target.model}}));

    ProviderRequest request;
    request.content.push_back(json{{"type", "image"},
                                   {"source",
                                    {{"type", "base64"},
                                     {"media_type", req.imageMime.value_or("image/jpeg")},
                                     {"data", *req.imageBase64}}}});
    request.content.push_back(text_block("Find and translate the speech bubbles and text on this comic page."));
    request.system = task_prompt("bubbles");
    request.schema = bubbles_schema();
    request.effort = "low";
    request.max_tokens = 4000;

    auto reply = repair_json(run, request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto shaped = shape_bubbles(*reply);
    if (!shaped) return std::unexpected(app::translate("ai.err.badResponse"));
    // The replace handler matters because dump() throws on invalid UTF-8 by default. Storing has
    // to come before the next line, which moves the value away.
    ai_cache_put(run.core, req.bookId, "bubbles", key, hash, shaped->dump(-1, ' ', false, json::error_handler_t::replace));
    emit_result(run, std::move(*shaped), false);
    return {};
}

}  // namespace orvel::ai
