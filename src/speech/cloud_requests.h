#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speech/cloud_cache.h"
#include "speech/cloud_providers.h"

namespace orvel::core {
class Core;
}

// The four services' speech requests and voice lists.
namespace orvel::speech {

// The fixed direction OpenAI's "gpt-" models get.
std::string_view narrator_instructions();

// "ko-KR" from a voice named like "ko-KR-SunHiNeural", else by language: ko-KR, ja-JP,
// cmn-CN, or en-US for anything else.
std::string cloud_lang_code(std::string_view lang, std::string_view voice);

// & < > " ' as entities, ampersands first.
std::string escape_xml(std::string_view s);

// Google's synthesis body; the rate goes in only when with_rate says so.
nlohmann::json google_speech_body(std::string_view voice, std::string_view text, std::string_view lang_code,
                                  float rate, bool with_rate);

// Azure's prosody rate: the signed percent change, "+25%" or "-20%".
std::string azure_prosody_rate(float rate);

// Asks the service for the speech of one request: the MP3 bytes, or a translated failure
// (a few failures of the answer itself keep their own untranslated text).
std::expected<std::string, std::string> fetch_cloud_speech(core::Core& core, const CloudRequest& req);

// The voices the service offers the stored key, in the service's order.
std::expected<std::vector<CloudVoice>, std::string> list_cloud_voices(core::Core& core, std::string_view provider,
                                                                      const std::optional<std::string>& region);

// A service's voice list answer as records (Azure, Google, ElevenLabs); empty for any other shape.
std::vector<CloudVoice> parse_cloud_voices(std::string_view provider, const nlohmann::json& answer);

}  // namespace orvel::speech
