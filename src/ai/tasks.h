#pragma once
// The assistant's task runner: `ai_run` starts a run, `run_ai_job` is its body, and the input
// budgets size the book text each task may send to the model's context.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatcher.h"

namespace orvel::ai {

struct AiRun;
struct AiTarget;

// The context length (tokens) the budgets are sized from: the target's when known, else 8192
// for a local server or a compatible one; none for an online service that did not say.
std::optional<std::uint64_t> budget_context(const AiTarget& target);

// Characters for a context of `context` tokens after `reserve` of them are kept for the rest of
// the request and the answer: 1.5 characters a token, at least 1500, at most `cap`.
std::size_t budget_chars(std::uint64_t context, std::uint64_t reserve, std::size_t cap);

// explain, translate, define: how much of the selection and of the text around it is sent.
struct PassageBudget {
    std::size_t selection = 0;
    std::size_t context = 0;
};
PassageBudget passage_budget(const AiTarget& target);

// summary, characters: the chapter-summary block (none: unlimited) and the current-chapter excerpt.
struct ExcerptBudget {
    std::optional<std::size_t> block;
    std::size_t excerpt = 0;
};
inline constexpr std::uint64_t k_summary_reserve = 5500;
inline constexpr std::uint64_t k_characters_reserve = 7500;
ExcerptBudget excerpt_budget(const AiTarget& target, std::uint64_t reserve);

// The user text of a passage task: the surrounding context (when not blank) and the selection,
// each cut to its budget and trimmed. Nothing when the selection is blank.
std::optional<std::string> passage_task_text(const std::optional<std::string>& selection,
                                             const std::optional<std::string>& context, PassageBudget budget);

// {"type":"text","text":…}
nlohmann::json text_block(std::string text);

// The run's body: dispatches on the task name. Success, or the message of its error event; the
// closing event itself is sent by the run (runs.h).
std::expected<void, std::string> run_ai_job(AiRun& run);

// Answers the run id at once; the run then reports only through `ai://stream`.
void ai_run(core::Core& core, const app::Args& args, app::Reply reply);

}  // namespace orvel::ai
