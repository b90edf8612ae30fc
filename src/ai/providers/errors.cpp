/*
 * Turns the failures of AI calls into AiCallError values, and those into the one translated text
 * the user sees. An HTTP failure passes through http_call_error, which cuts and parses the body
 * and keeps a code, a message and the status. classify_ai_error later picks the text by the kind
 * of error, and for HTTP failures by an ordered search for phrases in code and message. The
 * free-tier test works on the same lower-cased text for the user's message and for the caller's
 * choice of a fallback model, so both agree on what counts as free tier.
 */
#include "ai/providers/errors.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/structured.h"
#include "app/i18n.h"
#include "app/log.h"
#include "net/http.h"
#include "util/unicode.h"

namespace orvel::ai {

using nlohmann::json;

namespace {

// Applies only when the body has no message field and its beginning stands in for one; the limit
// below is for logged and displayed text.
constexpr std::size_t k_body_message_chars = 300;
constexpr std::size_t k_shown_chars = 160;

using Phrases = std::span<const std::string_view>;

// The last two are llama.cpp's server's words for a prompt past its context window.
constexpr std::array<std::string_view, 10> k_too_large = {
    "context_length",      "context length",    "maximum context",     "too many tokens",
    "prompt is too long",  "request_too_large", "exceeds the context", "input is too long",
    "exceed_context_size", "exceeds the available context size"};
// The phrases in these lists are compared with lower-cased text, so one containing a capital would
// not match.
constexpr std::array<std::string_view, 6> k_quota = {"insufficient_quota", "billing",
                                                     "credit balance",     "quota exceeded",
                                                     "exceeded your current quota", "payment"};
constexpr std::array<std::string_view, 7> k_bad_key = {"api key not valid", "invalid_api_key", "invalid api key",
                                                       "incorrect api key", "authentication",  "unauthorized",
                                                       "api_key_invalid"};
// A hit here counts only together with one from k_support, since a word like "image" or "invalid"
// alone says too little.
constexpr std::array<std::string_view, 4> k_image = {"image", "vision", "multimodal", "image_url"};
constexpr std::array<std::string_view, 4> k_support = {"support", "not allowed", "invalid", "unsupported"};
constexpr std::array<std::string_view, 7> k_missing_model = {"model_not_found", "model not found", "does not exist",
                                                             "not_found",       "no such model",   "unknown model",
                                                             "is not found"};
constexpr std::array<std::string_view, 3> k_safety = {"safety", "blocked", "prohibited_content"};
constexpr std::array<std::string_view, 2> k_permission = {"permission_denied", "permission_error"};
constexpr std::array<std::string_view, 4> k_rate_limit = {"rate_limit", "rate limit", "resource_exhausted",
                                                          "too many requests"};
constexpr std::array<std::string_view, 3> k_busy = {"overloaded", "high demand", "unavailable"};

bool has_any(std::string_view text, Phrases phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The member at a path of object keys, or null.
const json* member_at(const json& doc, std::initializer_list<std::string_view> path) {
    const json* at = &doc;
    for (std::string_view key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// A string as it is, or an integer that fits 64 signed bits in decimal.
std::optional<std::string> text_or_integer(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Larger values are treated as absent, like floats and booleans; a numeric code such as
        // 429 becomes "429".
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(u);
    }
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    return std::nullopt;
}

// The code, a space and the message, lower-cased: what the word lists are searched in.
std::string search_text(const AiCallError::Http& e) { return util::to_lower_full(e.code + " " + e.message); }

// Expects lower-cased text. Quota ids are written without spaces, hence both spellings of each
// phrase. "retry in 37.5s" gives 37 seconds, as reading stops at the point, and "limit: 20" gives
// 20. Without per-minute wording the limit is taken as daily.
std::optional<FreeTierLimit> free_tier_limit(const AiCallError::Http& e, std::string_view lowered) {
    if (e.status != 429 && e.status != 0) return std::nullopt;
    if (!contains(lowered, "free_tier") && !contains(lowered, "freetier")) return std::nullopt;
    if (contains(lowered, "perminute") || contains(lowered, "per minute"))
        return FreeTierLimit{FreeTierLimit::PerMinute{number_after(lowered, "retry in")}};
    return FreeTierLimit{FreeTierLimit::PerDay{number_after(lowered, "limit:")}};
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(util::take_chars(s, n)); }

// Services may echo the key back in their errors; the log gets "***" in its place.
std::string without_key(std::string text, const std::optional<std::string>& key) {
    if (!key) return text;
    // The key is kept as stored and may have white space around it, so its trimmed form is
    // searched for as well. An empty one is skipped because it would match at every position.
    for (std::string_view k : {std::string_view(*key), util::trim_ws(*key)}) {
        if (k.empty()) continue;
        // The search goes on behind the three stars just written, so the replacement is not
        // searched again.
        for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 3))
            text.replace(at, k.size(), "***");
    }
    return text;
}

void log_http_failure(const AiTarget& target, const AiCallError::Http& e) {
    const std::string code = without_key(e.code, target.key);
    // The key is replaced before the text is shortened; the other way round, a key split by the
    // cut would no longer match and its first part would reach the log.
    const std::string message = first_chars(without_key(e.message, target.key), k_shown_chars);
    app::log_warn(fmt::format("ai {} {}: HTTP {} {} {}", target.provider.id,
                              target.model, e.status, code, message));
}

// The first match wins, so the order of the tests is part of the result. Phrases about size, quota
// and key come before the general statuses: a 429 with "insufficient_quota" reports the quota, and
// only a 429 without an earlier match reports the rate limit.
std::string classify_http(const AiTarget& target, const AiCallError::Http& e) {
    log_http_failure(target, e);
    const std::string text = search_text(e);
    const std::string model = target.model;
    if (has_any(text, k_too_large) || e.status == 413) return app::translate("ai.err.tooLarge");
    // Must come before the quota phrases, because a free-tier message may also say "exceeded your
    // current quota" and would then lose its waiting time or daily limit.
    if (auto limit = free_tier_limit(e, text)) {
        if (const auto* m = std::get_if<FreeTierLimit::PerMinute>(&limit->value))
            return app::translate_with("ai.err.freeMinute", {{"seconds", std::to_string(m->retrySeconds.value_or(60))}});
        const auto& d = std::get<FreeTierLimit::PerDay>(limit->value);
        return app::translate_with("ai.err.freeDaily",
                                   {{"model", model}, {"limit", d.limit ? std::to_string(*d.limit) : "?"}});
    }
    if (has_any(text, k_quota)) return app::translate("ai.err.quota");
    if (has_any(text, k_bad_key) || e.status == 401) return app::translate("ai.err.badKey");
    if (has_any(text, k_image) && has_any(text, k_support)) return app::translate("ai.err.noVision");
    if (has_any(text, k_missing_model) || e.status == 404)
        return app::translate_with("ai.err.modelNotFound", {{"model", model}});
    if (has_any(text, k_safety)) return app::translate("ai.err.safety");
    if (e.status == 403 || has_any(text, k_permission)) return app::translate("ai.err.permission");
    if (e.status == 429 || has_any(text, k_rate_limit)) return app::translate("ai.err.rateLimit");
    if (e.status == 503 || e.status == 529 || has_any(text, k_busy))
        return app::translate_with("ai.err.busyModel", {{"model", model}});
    if (e.status >= 500) return app::translate("ai.err.server");
    return app::translate_with("ai.err.invalidRequest", {{"message", first_chars(e.message, k_shown_chars)}});
}

}  // namespace

// A cancel gets its own kind, so it isn't reported as a connection problem.
AiCallError network_call_error(const net::HttpError& failure) {
    if (failure.kind == net::HttpError::Kind::Cancelled) return AiCallError{AiCallError::Cancelled{}};
    return AiCallError{AiCallError::Network{failure.text, failure.kind == net::HttpError::Kind::Timeout}};
}

AiCallError http_call_error(const net::HttpResponse& response) { return http_call_error(response.status, response.body); }

AiCallError http_call_error(long status, std::string_view body) {
    if (body.size() > k_error_body_limit) {
        // Cut before a character that the limit would split.
        std::size_t cut = k_error_body_limit;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        // Continuation bytes have the form 10xxxxxx, so the loop steps back to the lead byte and
        // drops the whole split character. JSON cut this way usually no longer parses, and the
        // message is then taken from the raw text.
        body = body.substr(0, cut);
    }
    const std::string text = util::to_valid_utf8(body);
    const json doc = parse_service_json(text).value_or(json(nullptr));
    auto [code, message] = extract_error_fields(doc, text);
    // Clamped before narrowing, because 70000 would otherwise wrap to 4464 in 16 bits; a negative
    // status becomes 0.
    return AiCallError{AiCallError::Http{std::move(code), std::move(message),
                                         static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535))}};
}

std::pair<std::string, std::string> extract_error_fields(const json& doc, std::string_view body) {
    std::string code;
    // The first usable field wins, so a word is preferred to a number: with status
    // "RESOURCE_EXHAUSTED" and code 429, the code is "RESOURCE_EXHAUSTED".
    for (auto field : {"type", "status", "code"})
        if (auto v = text_or_integer(member_at(doc, {"error", field}))) {
            code = std::move(*v);
            break;
        }
    std::string message;
    // The forms are tried from the most specific on: a message inside an error object, an error
    // that is itself a string, a message at the top level, then the start of the body.
    if (auto v = text_or_integer(member_at(doc, {"error", "message"})))
        message = std::move(*v);
    else if (const json* e = member_at(doc, {"error"}); e && e->is_string())
        message = e->get<std::string>();
    else if (auto m = text_or_integer(member_at(doc, {"message"})))
        message = std::move(*m);
    else
        message = first_chars(body, k_body_message_chars);
    if (const json* details = member_at(doc, {"error", "details"}); details && details->is_array()) {
        const auto ids = quota_violation_ids(*details);
        // The ids join the code because the phrase search reads only code and message;
        // free_tier_limit can then find "freetier" and "perminute" in them.
        for (const auto& id : ids) code += " " + id;
    }
    return {std::move(code), std::move(message)};
}

std::vector<std::string> quota_violation_ids(const json& details) {
    std::vector<std::string> ids;
    if (!details.is_array()) return ids;
    for (const auto& d : details) {
        const json* violations = member_at(d, {"violations"});
        if (!violations || !violations->is_array()) continue;
        for (const auto& v : *violations)
            if (const json* id = member_at(v, {"quotaId"}); id && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

std::string classify_ai_error(const AiTarget& target, const AiCallError& error) {
    const ProviderInfo& p = target.provider;
    if (const auto* e = std::get_if<AiCallError::Network>(&error.value)) {
        // An online entry whose address points at this computer also gets the text about a local
        // server being down.
        if (p.local || contains(target.baseUrl, "127.0.0.1") || contains(target.baseUrl, "localhost"))
            return app::translate_with("ai.err.localDown", {{"name", std::string(p.name)}, {"url", target.baseUrl}});
        return app::translate(e->timeout ? "ai.err.timeout" : "ai.err.network");
    }
    if (std::holds_alternative<AiCallError::Refused>(error.value))
        return app::translate(p.protocol == ProviderProtocol::gemini ? "ai.err.safety" : "ai.err.refusal");
    if (std::holds_alternative<AiCallError::Cancelled>(error.value)) return app::translate("ai.err.cancelled");
    if (const auto* e = std::get_if<AiCallError::Other>(&error.value))
        return app::translate_with("ai.err.failed", {{"message", first_chars(e->text, k_shown_chars)}});
    // The other kinds have returned by now. A new kind needs its own branch above, or std::get
    // throws here.
    return classify_http(target, std::get<AiCallError::Http>(error.value));
}

std::optional<FreeTierLimit> parse_free_tier_limit(const AiCallError& error) {
    const auto* e = error.http();
    if (!e) return std::nullopt;
    return free_tier_limit(*e, search_text(*e));
}

// Only the first occurrence of the marker is looked at, and the digits must follow it directly or
// after white space: "limit: none" gives nothing, as does a text without the marker.
std::optional<std::uint32_t> number_after(std::string_view text, std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = at + marker.size();
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!util::is_white_space(util::decode_utf8(text, next))) break;
        pos = next;
    }
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
        n = n * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        // Checked after each digit, so n stays far below the 64-bit limit; 4294967296 gives
        // nothing instead of wrapping to 0.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

}  // namespace orvel::ai
