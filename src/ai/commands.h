#pragma once
// Handlers of the AI assistant's commands, listed in app/command_table.cpp.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace orvel::ai {

struct AiTarget;

// The provider catalogue (ai/providers/catalogue.cpp)
app::CommandResult ai_providers(core::Core& core, const app::Args& args);

// What one model can do and costs (ai/providers/models.cpp)
app::CommandResult ai_model_caps(core::Core& core, const app::Args& args);

// Keys and usage: the status report and storing or removing a key (ai/usage.cpp, ai/keys.cpp)
app::CommandResult ai_status(core::Core& core, const app::Args& args);
app::CommandResult ai_set_key(core::Core& core, const app::Args& args);

// The number of models the target's service lists within the time limit, or the failure's
// translated text.
using ModelCounter = std::function<std::expected<std::size_t, std::string>(const AiTarget&, std::chrono::seconds)>;
inline constexpr std::chrono::seconds k_key_test_timeout{20};

// Proves that the stored key (or a key-less server) works by listing the service's models:
// answers the translated success text, or the resolution's or the listing's text.
std::expected<std::string, std::string> test_provider_key(core::Core& core, std::optional<std::string_view> provider,
                                                          std::optional<std::string_view> base_url,
                                                          const ModelCounter& count_models);

}  // namespace orvel::ai
