#include "speech/export_request.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"

namespace orvel::speech {

namespace {

using nlohmann::json;
using Reason = std::unexpected<std::string>;

Reason type_error(const json& v, std::string_view expected) {
    return Reason(fmt::format("invalid type: {}, expected {}", app::describe_json_value(v), expected));
}

Reason value_error(const json& v, std::string_view expected) {
    return Reason(fmt::format("invalid value: {}, expected {}", app::describe_json_value(v), expected));
}

std::expected<std::string, std::string> read_string(const json& v) {
    if (!v.is_string()) return type_error(v, "a string");
    return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return value_error(v, "u64");
    }
    return type_error(v, "u64");
}

std::expected<std::int32_t, std::string> read_i32(const json& v) {
    if (!v.is_number_integer()) return type_error(v, "i32");
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}
                          : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) return value_error(v, "i32");
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

std::expected<float, std::string> read_f32(const json& v) {
    if (!v.is_number()) return type_error(v, "f32");
    return static_cast<float>(v.get<double>());
}

std::expected<LangVoice, std::string> read_lang_voice(const json& v) {
    static constexpr std::array<std::string_view, 2> k_fields = {"voice", "sid"};
    auto obj = app::record_object(v, "LangVoice", k_fields);
    if (!obj) return Reason(obj.error());
    LangVoice lv;
    auto voice = obj->find("voice");
    if (voice == obj->end()) return Reason(std::string("missing field `voice`"));
    auto text = read_string(*voice);
    if (!text) return Reason(text.error());
    lv.voice = std::move(*text);
    if (auto sid = obj->find("sid"); sid != obj->end()) {
        auto n = read_i32(*sid);
        if (!n) return Reason(n.error());
        lv.sid = *n;
    }
    return lv;
}

std::expected<std::map<std::string, LangVoice, std::less<>>, std::string> read_voice_map(const json& v) {
    if (!v.is_object()) return type_error(v, "a map");
    std::map<std::string, LangVoice, std::less<>> out;
    for (const auto& [lang, entry] : v.items()) {
        auto lv = read_lang_voice(entry);
        if (!lv) return Reason(lv.error());
        out.emplace(lang, std::move(*lv));
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> read_strings(const json& v) {
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto s = read_string(e);
        if (!s) return Reason(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Reads one field into `target` when present; a required one that is missing fails.
template <class T, class Read>
std::expected<void, std::string> field(const json& obj, const char* key, bool required, T& target, Read read) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) return Reason(fmt::format("missing field `{}`", key));
        return {};
    }
    auto value = read(*it);
    if (!value) return Reason(value.error());
    target = std::move(*value);
    return {};
}

}  // namespace

std::expected<ExportRequest, std::string> deserialize_export_request(const json& value) {
    static constexpr std::array<std::string_view, 13> k_fields = {
        "bookId", "from", "to", "dir", "voice", "sid", "speed", "voiceByLang",
        "format", "titles", "pronunciations", "pauseScale", "dialogueSid"};
    auto obj = app::record_object(value, "ExportRequest", k_fields);
    if (!obj) return Reason(obj.error());
    ExportRequest r;
    const auto optional_sid = [](const json& v) -> std::expected<std::optional<std::int32_t>, std::string> {
        if (v.is_null()) return std::nullopt;
        auto n = read_i32(v);
        if (!n) return Reason(n.error());
        return *n;
    };
    // In field order, so the first bad field is the one reported.
    const std::expected<void, std::string> steps[] = {
        field(*obj, "bookId", true, r.book_id, read_string),
        field(*obj, "from", true, r.from, read_u64),
        field(*obj, "to", true, r.to, read_u64),
        field(*obj, "dir", true, r.dir, read_string),
        field(*obj, "voice", true, r.voice, read_string),
        field(*obj, "sid", true, r.sid, read_i32),
        field(*obj, "speed", true, r.speed, read_f32),
        field(*obj, "voiceByLang", false, r.voice_by_lang, read_voice_map),
        field(*obj, "format", true, r.format, read_string),
        field(*obj, "titles", false, r.titles, read_strings),
        field(*obj, "pronunciations", false, r.pronunciations, deserialize_pron_rules),
        field(*obj, "pauseScale", false, r.pause_scale, read_f32),
        field(*obj, "dialogueSid", false, r.dialogue_sid, optional_sid),
    };
    for (const auto& s : steps)
        if (!s) return Reason(s.error());
    return r;
}

std::uint64_t total_chapters(const ExportRequest& req) {
    const std::uint64_t span = req.to - req.from;
    return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

}  // namespace orvel::speech
