#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/providers/catalogue.h"
#include "app/dispatcher.h"

// Translating a few sentences at a time for the read-aloud player's learning mode: one model
// call, answered through the command's own result.
namespace orvel::ai {

inline constexpr std::size_t k_translate_lines_max = 16;
inline constexpr std::chrono::seconds k_translate_lines_timeout{20};

struct TranslateLinesArgs {
    std::optional<std::string> provider;
    std::optional<std::string> baseUrl;
    std::optional<std::string> model;
    std::vector<std::string> lines;
    std::string to;
};

// The language name the prompt uses for a code ("zh" is "Simplified Chinese"); any other code
// is used as it is.
std::string line_language_name(std::string_view code);

// The target of a line translation: Anthropic's small fast model whenever Anthropic is chosen.
std::expected<AiTarget, std::string> translate_lines_target(core::Core& core, const TranslateLinesArgs& args);

// Blocking (a thread of the command's own). The translations in the order of the first 16
// lines, or the error text.
std::expected<std::vector<std::string>, std::string> translate_lines(
    core::Core& core, const TranslateLinesArgs& args, std::chrono::milliseconds timeout = k_translate_lines_timeout);

void ai_translate_lines(core::Core& core, const app::Args& args, app::Reply reply);

}  // namespace orvel::ai
