/*
 * Turns the JSON of an export command into an ExportRequest, or into the text of the first problem
 * found. The value is first matched against a list of field names, then a reader per field checks
 * the type and stores the result in the struct. The voice map has readers of its own, which hand
 * their reasons up the same way, so a bad nested entry fails the whole request.
 */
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

using app::record_fields::field;
using app::record_fields::nullable;
using app::record_fields::read_f32;
using app::record_fields::read_i32;
using app::record_fields::read_string;
using app::record_fields::read_strings;
using app::record_fields::read_u64;
using app::record_fields::type_error;

// `voice` must be present, while a missing `sid` leaves speaker 0.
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

// Language names are taken as they stand. One bad entry rejects the whole map.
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

}  // namespace

std::expected<ExportRequest, std::string> deserialize_export_request(const json& value) {
    // The order counts: a request given as an array has its values in this order.
    static constexpr std::array<std::string_view, 13> k_fields = {
        "bookId", "from", "to", "dir", "voice", "sid", "speed", "voiceByLang",
        "format", "titles", "pronunciations", "pauseScale", "dialogueSid"};
    auto obj = app::record_object(value, "ExportRequest", k_fields);
    if (!obj) return Reason(obj.error());
    ExportRequest r;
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
        field(*obj, "dialogueSid", false, r.dialogue_sid, nullable(read_i32)),
    };
    // All the readers have run by now, so a bad field does not stop the later ones; the partly
    // filled request is dropped.
    for (const auto& s : steps)
        if (!s) return Reason(s.error());
    return r;
}

// Chapters 3 to 5 make 3. For 0 to the largest index, adding 1 would wrap to 0, and the progress
// fractions would divide by it. Expects `to` not below `from`, which audio_export checks.
std::uint64_t total_chapters(const ExportRequest& req) {
    const std::uint64_t span = req.to - req.from;
    return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

}  // namespace orvel::speech
