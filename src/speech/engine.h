#pragma once
// Local neural speech: finding a voice's model files, the cache of loaded engines (at most two,
// the least recently used dropped first) and one synthesis per request.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::speech {

struct SynthesizedAudio {
    std::vector<float> samples;  // mono, as the runtime made them (not clamped)
    std::uint32_t sample_rate = 0;
};

struct VitsFiles {
    std::filesystem::path model, tokens;
    std::optional<std::filesystem::path> data_dir;  // espeak-ng-data
};
struct SupertonicFiles {
    std::filesystem::path dir;  // holds tts.json
};
using ModelFiles = std::variant<VitsFiles, SupertonicFiles>;

// "model files not found" when the folder lacks them.
std::expected<ModelFiles, std::string> find_model_files(const std::filesystem::path& folder, std::string_view voice_id);

struct VoiceEntry;
// The generation's extra options: {"lang":…} for a multilingual voice (its own language when it
// speaks the one asked for, else "en"), "{}" for every other voice.
std::string generation_options(const VoiceEntry& voice, const std::optional<std::string>& lang);

// Blocks until the audio is ready; all syntheses of the process run one after another.
std::expected<SynthesizedAudio, std::string> tts_synthesize(const core::Core& core, std::string_view voice,
                                                            std::string_view text, std::int32_t sid, float speed,
                                                            const std::optional<std::string>& lang,
                                                            std::int32_t steps);

// The same synthesis as the WAV image encode_wav would write of it, made in the engine's worker.
std::expected<std::vector<std::uint8_t>, std::string> tts_synthesize_wav(const core::Core& core, std::string_view voice,
                                                                         std::string_view text, std::int32_t sid,
                                                                         float speed,
                                                                         const std::optional<std::string>& lang,
                                                                         std::int32_t steps);

// Drops the voice's engines, keeping the others in their order.
void unload_voice_engine(std::string_view voice_id);
// Drops every engine, least recently used first; waits for a running synthesis.
void unload_all_engines();
// The loaded voices, least recently used first.
std::vector<std::string> loaded_voice_ids();

// Threads the runtime gets: at most four, leaving one processor free on machines with three or more.
std::int32_t engine_thread_count();

// The one-time power setting of the process before the first engine loads; Linux has no
// background throttling to opt out of.
void opt_out_power_throttling();

}  // namespace orvel::speech
