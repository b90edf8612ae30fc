#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

// The four cloud speech services, their voices and their keys.
namespace orvel::speech {

struct CloudProvider {
    std::string_view id;
    std::string_view name;
    bool needs_region = false;
    double usd_per_m_chars = 0;
    std::string_view signup_url;
    std::vector<std::string_view> models;  // the first is the default
    std::vector<std::pair<std::string_view, std::string_view>> suggested;  // language, voice
};

// The table, in the order of every listing: azure, openai, google, elevenlabs.
std::span<const CloudProvider> cloud_tts_providers();
const CloudProvider* find_cloud_provider(std::string_view id);
nlohmann::ordered_json cloud_provider_json(const CloudProvider& p);

struct CloudVoice {
    std::string id;
    std::string name;
    std::string lang;  // "*": every language
    std::string gender;
};
nlohmann::ordered_json cloud_voice_json(const CloudVoice& v);

// OpenAI has no voice list to ask: its 13 voices, in order.
std::span<const std::string_view> openai_voice_ids();

// "tts-" + the service id: the service's name in the key store.
std::string cloud_key_name(std::string_view provider);

// The stored key of the service, or the translated no-key text.
std::expected<std::string, std::string> cloud_provider_key(core::Core& core, std::string_view provider);

}  // namespace orvel::speech
