/*
 * Holds the fixed table of cloud speech services and the lookups built on it. A service's id ties
 * the parts together: it finds the table row and, prefixed, names the key in the key store. The
 * table is built once and handed out as a span, so pointers and views into it stay good while the
 * program runs.
 */
#include "speech/cloud_providers.h"

#include <nlohmann/json.hpp>

#include "ai/key_store.h"
#include "app/i18n.h"

namespace orvel::speech {

std::span<const CloudProvider> cloud_tts_providers() {
    // Rows are filled by position, in the field order of CloudProvider, so a field added in the
    // middle of the struct shifts each row.
    static const std::vector<CloudProvider> table = {
        {"azure", "Azure AI Speech", true, 15.0,
         "https://portal.azure.com/#create/Microsoft.CognitiveServicesSpeechServices",
         {"neural"},
         {{"ko", "ko-KR-SunHiNeural"}, {"en", "en-US-AvaMultilingualNeural"}, {"ja", "ja-JP-NanamiNeural"},
          {"zh", "zh-CN-XiaoxiaoNeural"}}},
        {"openai", "OpenAI", false, 12.0, "https://platform.openai.com/api-keys",
         {"gpt-4o-mini-tts", "tts-1-hd", "tts-1"},
         {{"ko", "marin"}, {"en", "marin"}, {"ja", "marin"}, {"zh", "marin"}}},
        {"google", "Google Cloud TTS", false, 30.0,
         "https://console.cloud.google.com/apis/library/texttospeech.googleapis.com",
         {"default"},
         {{"ko", "ko-KR-Chirp3-HD-Aoede"}, {"en", "en-US-Chirp3-HD-Aoede"}, {"ja", "ja-JP-Chirp3-HD-Aoede"},
          {"zh", "cmn-CN-Chirp3-HD-Aoede"}}},
        {"elevenlabs", "ElevenLabs", false, 100.0, "https://elevenlabs.io/app/settings/api-keys",
         {"eleven_multilingual_v2", "eleven_v3", "eleven_flash_v2_5"},
         {}},
    };
    return table;
}

// The match is exact, case included: "Azure" finds nothing and gives null.
const CloudProvider* find_cloud_provider(std::string_view id) {
    for (const auto& p : cloud_tts_providers())
        if (p.id == id) return &p;
    return nullptr;
}

nlohmann::ordered_json cloud_provider_json(const CloudProvider& p) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (auto m : p.models) models.push_back(m);
    // Starting from array() makes the empty list of elevenlabs come out as [] and not null. Each
    // pair becomes a two-element array such as ["ko", "marin"].
    nlohmann::ordered_json suggested = nlohmann::ordered_json::array();
    for (auto [lang, voice] : p.suggested) suggested.push_back({lang, voice});
    return {{"id", p.id},
            {"name", p.name},
            {"needsRegion", p.needs_region},
            {"usdPerMChars", p.usd_per_m_chars},
            {"signupUrl", p.signup_url},
            {"models", std::move(models)},
            {"suggested", std::move(suggested)}};
}

nlohmann::ordered_json cloud_voice_json(const CloudVoice& v) {
    return {{"id", v.id}, {"name", v.name}, {"lang", v.lang}, {"gender", v.gender}};
}

std::span<const std::string_view> openai_voice_ids() {
    static constexpr std::string_view ids[] = {"marin", "cedar", "alloy", "ash",  "ballad",  "coral", "echo",
                                               "fable", "nova",  "onyx",  "sage", "shimmer", "verse"};
    return ids;
}

// Setting, checking and using a key all go through this name; changing the prefix would leave
// stored keys unfound.
std::string cloud_key_name(std::string_view provider) { return "tts-" + std::string(provider); }

std::expected<std::string, std::string> cloud_provider_key(core::Core& core, std::string_view provider) {
    auto k = ai::load_provider_key(core, cloud_key_name(provider));
    if (!k) return std::unexpected(app::translate("tts.err.noKey"));
    return std::move(k->key);
}

}  // namespace orvel::speech
