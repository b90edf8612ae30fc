#pragma once
// What an audiobook export is asked to do: the request record of `audio_export`, read strictly
// from JSON (an object, or an array of the values in field order).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speech/prepare.h"

namespace orvel::speech {

struct LangVoice {
    std::string voice;
    std::int32_t sid = 0;
};

struct ExportRequest {
    std::string book_id;
    std::uint64_t from = 0;
    std::uint64_t to = 0;  // inclusive
    std::string dir;
    std::string voice;  // for every language without an entry in voice_by_lang
    std::int32_t sid = 0;
    float speed = 1.0f;  // given to the engine as it is
    std::map<std::string, LangVoice, std::less<>> voice_by_lang;
    std::string format;               // "mp3" or "wav"
    std::vector<std::string> titles;  // by the book's chapter index; names only
    std::vector<PronRule> pronunciations;
    float pause_scale = 1.0f;
    std::optional<std::int32_t> dialogue_sid;  // also switches dialogue detection on
};

// The error is the JSON reader's reason ("missing field `bookId`", "invalid value: integer
// `-1`, expected u64" ...).
std::expected<ExportRequest, std::string> deserialize_export_request(const nlohmann::json& value);

// to - from + 1, held at the largest count when the range spans every index.
std::uint64_t total_chapters(const ExportRequest& req);

}  // namespace orvel::speech
