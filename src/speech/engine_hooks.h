#pragma once
// What the voice installer needs of the local engine (speech/engine.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::speech {

// Drops every loaded engine of the voice, keeping the others in their order.
void unload_voice_engine(std::string_view voice_id);

// Checks that a folder holds the voice's model files: nothing, or the lookup's error text
// ("model files not found").
std::optional<std::string> check_voice_model_files(const std::filesystem::path& folder, std::string_view voice_id);

}  // namespace orvel::speech
