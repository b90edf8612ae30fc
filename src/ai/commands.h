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

// The answer cache (ai/answer_cache.cpp): emptying it, and the stored results the reader shows
app::CommandResult ai_clear_cache(core::Core& core, const app::Args& args);
app::CommandResult ai_cached_characters(core::Core& core, const app::Args& args);
app::CommandResult ai_cached_bubbles(core::Core& core, const app::Args& args);

// Starting a run (ai/tasks.cpp): answers its id, then reports through `ai://stream`
void ai_run(core::Core& core, const app::Args& args, app::Reply reply);

// Stopping a run (ai/runs.cpp); an unknown or finished id is no error
app::CommandResult ai_cancel(core::Core& core, const app::Args& args);

// Translating a few sentences for the read-aloud player (ai/translate_lines.cpp); it waits on
// the network on a thread of its own
void ai_translate_lines(core::Core& core, const app::Args& args, app::Reply reply);

// Model lists and the local servers that answer (ai/providers/lists.cpp), and the key test
// (ai/keys.cpp): they wait on the network on a thread of their own
void ai_list_models(core::Core& core, const app::Args& args, app::Reply reply);
void ai_probe_local(core::Core& core, const app::Args& args, app::Reply reply);
void ai_test_key(core::Core& core, const app::Args& args, app::Reply reply);
// Runs `work` on the model-call lane (bounded, queued beyond) and answers its result; a fault
// answers as the error.
void answer_on_call_lane(app::Reply reply, std::function<app::CommandResult()> work);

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
