/*
 * Turns a text into speech segments, reads the options and pronunciation rules for this from JSON,
 * and writes finished plans back as JSON. Preparation first normalises whitespace, then splits the
 * text into dialogue spans, and for each span picks a language, cleans the text and cuts it into
 * pieces with pauses. The spans are views into the normalised text, which therefore lives through
 * the whole run. Reading stops at the first bad value and passes its reason up as the error.
 */
#include "speech/prepare.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "speech/cleanup.h"
#include "speech/segment.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        const char32_t c = util::decode_utf8(text, p);
        if (util::is_white_space(c)) {
            // Whitespace is only remembered here and written before the next character, so a run
            // becomes one space and the ends of the text get none: "  a \n b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        // Invalid sequences become U+FFFD here, so that every later pass sees valid UTF-8.
        if (c == 0xFFFD) util::append_utf8(out, c);
        else out.append(text.substr(at, p - at));
    }
    return out;
}

using Reason = std::unexpected<std::string>;

// The result converts to an expected of any value type with a string error, so every reader can
// return it directly.
Reason type_error(const nlohmann::json& v, std::string_view expected) {
    return Reason(fmt::format("invalid type: {}, expected {}", app::describe_json_value(v), expected));
}

std::expected<bool, std::string> read_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return type_error(v, "a boolean");
    return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const nlohmann::json& v) {
    if (!v.is_string()) return type_error(v, "a string");
    return v.get<std::string>();
}

std::expected<PronRule, std::string> read_rule(const nlohmann::json& v) {
    static constexpr std::array<std::string_view, 4> k_fields = {"from", "to", "regex", "enabled"};
    auto obj = app::record_object(v, "PronRule", k_fields, 2);
    if (!obj) return Reason(obj.error());
    PronRule r;
    // Both fields are required, while the loop below skips absent keys and so leaves the defaults
    // of PronRule in place.
    for (const char* key : {"from", "to"}) {
        auto it = obj->find(key);
        if (it == obj->end()) return Reason(fmt::format("missing field `{}`", key));
        auto s = read_string(*it);
        if (!s) return Reason(s.error());
        (std::string_view(key) == "from" ? r.from : r.to) = std::move(*s);
    }
    for (const char* key : {"regex", "enabled"}) {
        auto it = obj->find(key);
        if (it == obj->end()) continue;
        auto b = read_bool(*it);
        if (!b) return Reason(b.error());
        (std::string_view(key) == "regex" ? r.regex : r.enabled) = *b;
    }
    return r;
}

// Escapes quotes, backslashes and control characters; all other bytes pass unchanged, so UTF-8
// text stays readable in the output.
void write_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        // The cast keeps bytes of 0x80 and above from being negative, which would make them pass
        // the control character test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::expected<std::vector<PronRule>, std::string> deserialize_pron_rules(const nlohmann::json& value) {
    if (!value.is_array()) return type_error(value, "a sequence");
    std::vector<PronRule> rules;
    rules.reserve(value.size());
    for (const auto& v : value) {
        auto r = read_rule(v);
        // One bad rule fails the whole list; the rules read before it are dropped.
        if (!r) return Reason(r.error());
        rules.push_back(std::move(*r));
    }
    return rules;
}

std::expected<PrepareOpts, std::string> deserialize_prepare_opts(const nlohmann::json& value) {
    static constexpr std::array<std::string_view, 3> k_fields = {"dialogue", "maxLen", "rules"};
    auto obj = app::record_object(value, "PrepareOpts", k_fields);
    if (!obj) return Reason(obj.error());
    // Starts from the defaults, so a key that is absent leaves its option as PrepareOpts sets it.
    PrepareOpts opts;
    if (auto it = obj->find("dialogue"); it != obj->end()) {
        auto b = read_bool(*it);
        if (!b) return Reason(b.error());
        opts.dialogue = *b;
    }
    if (auto it = obj->find("maxLen"); it != obj->end()) {
        // A JSON value may hold a non-negative integer in signed form, so both forms are accepted.
        // Negative numbers and floating-point values, even 200.0, are refused.
        const bool non_negative = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (!non_negative) return type_error(*it, "u64");
        opts.max_len = it->get<std::uint64_t>();
    }
    if (auto it = obj->find("rules"); it != obj->end()) {
        auto rules = deserialize_pron_rules(*it);
        if (!rules) return Reason(rules.error());
        opts.rules = std::move(*rules);
    }
    return opts;
}

std::vector<SpeechSegment> prepare_speech_text(std::string_view text, const PrepareOpts& opts) {
    // Blank text returns before any rule is compiled.
    if (util::trim_ws(text).empty()) return {};
    return prepare_speech_text(text, opts, compile_pron_rules(opts.rules));
}

std::vector<SpeechSegment> prepare_speech_text(std::string_view text, const PrepareOpts& opts,
                                               const std::vector<CompiledPronRule>& rules) {
    const std::string collapsed = collapse_whitespace(text);
    std::vector<SpeechSegment> segments;
    if (collapsed.empty()) return segments;
    const auto spans = split_dialogue_spans(collapsed, opts.dialogue);
    const std::string_view text_lang = detect_script_lang(collapsed);
    const std::size_t max_len = opts.max_len >= 41 ? static_cast<std::size_t>(opts.max_len) : 40;
    // A cut at a comma, clause or space must lie beyond this many characters, so that no very
    // short piece is split off. It is 35 percent of the maximum, rounded down: 200 gives 70 and 40
    // gives 14.
    const std::size_t soft = max_len * 35 / 100;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // Language is chosen per span, so a quotation may differ from the text around it; a span
        // without letters takes the language of the whole text.
        const std::string_view lang = span_lang(spans[i].text, text_lang);
        const std::string cleaned = clean_for_speech(spans[i].text, lang, rules);
        // A span can vanish in cleaning, so the last segment need not come from the last span.
        if (cleaned.empty() || !is_speakable(cleaned)) continue;
        for (auto& piece : segment_span(cleaned, max_len, soft, i + 1 == spans.size(), collapsed))
            segments.push_back({std::move(piece.text), std::string(lang), spans[i].dialogue, piece.pause_ms});
    }
    if (!segments.empty()) {
        // When the last span gave no segment, the final one still carries the short pause between
        // spans. This raises it to the pause the text's ending calls for, at most 360: 180 becomes
        // 280 after ":" and 360 after "?". A longer pause, such as 400 after "!", is kept.
        const std::uint32_t floor = std::min<std::uint32_t>(360, pause_after_ms(collapsed));
        segments.back().pause_after_ms = std::max(segments.back().pause_after_ms, floor);
    }
    return segments;
}

// Builds the text by hand with a fixed key order and no spaces. No plans give "[]", and a plan
// without segments gives an inner "[]".
std::string write_speech_plans(const std::vector<std::vector<SpeechSegment>>& plans) {
    std::string out = "[";
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t j = 0; j < plans[i].size(); ++j) {
            const auto& s = plans[i][j];
            if (j) out += ',';
            out += "{\"text\":";
            write_json_string(out, s.text);
            out += ",\"lang\":";
            write_json_string(out, s.lang);
            out += s.dialogue ? ",\"dialogue\":true" : ",\"dialogue\":false";
            // The doubled brace is the format library's escape for the one that closes the segment
            // object.
            out += fmt::format(",\"pauseAfterMs\":{}}}", s.pause_after_ms);
        }
        out += ']';
    }
    out += ']';
    return out;
}

}  // namespace orvel::speech
