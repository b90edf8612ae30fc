/*
 * Turns the `ai_run` command into a running task and sizes the book text that task may send. The
 * request is decoded first; the target is then resolved on the call lane and passed with
 * run_ai_job to start_run. Passage tasks are carried out here, from budget to prompt text to
 * streamed answer, while the others go to their own functions. A run's target is const, so a
 * context length learned from Ollama has to be stored before the run starts, or the budgets fall
 * back to 8192 tokens.
 */
#include "ai/tasks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/ask.h"
#include "ai/bubbles.h"
#include "ai/characters.h"
#include "ai/commands.h"
#include "ai/prompts.h"
#include "ai/providers/catalogue.h"
#include "ai/providers/models.h"
#include "ai/providers/requests.h"
#include "ai/providers/streams.h"
#include "ai/recap.h"
#include "ai/runs.h"
#include "app/args.h"
#include "app/i18n.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

constexpr std::size_t k_passage_chars_cap = 7000;
// With this reserve the 7000-character cap is reached at 7667 tokens: 4667 remain, and 4667 + 2333
// = 7000.
constexpr std::uint64_t k_passage_reserve = 3000;
constexpr std::size_t k_excerpt_cap = 90000;
constexpr std::size_t k_unknown_context_excerpt = 30000;

std::expected<void, std::string> run_passage_task(AiRun& run) {
    auto text = passage_task_text(run.request.selection, run.request.context, passage_budget(run.target));
    if (!text) return std::unexpected(app::translate("ai.err.noSelection"));
    ProviderRequest request;
    request.content.push_back(text_block(std::move(*text)));
    request.system = task_prompt(run.request.task);
    request.effort = "low";
    request.max_tokens = 1500;
    return stream_with_fallback(run, request);
}

}  // namespace

std::optional<std::uint64_t> budget_context(const AiTarget& target) {
    if (target.context) return *target.context;
    if (target.provider.local || target.provider.id == "compatible") return 8192;
    return std::nullopt;
}

std::size_t budget_chars(std::uint64_t context, std::uint64_t reserve, std::size_t cap) {
    // The subtraction is unsigned, so a context smaller than the reserve is clamped to 0 instead
    // of wrapping to a huge budget.
    const std::uint64_t s = context > reserve ? context - reserve : 0;
    // For 8192 tokens and a reserve of 5500, 2692 + 1346 gives 4038 characters.
    const std::uint64_t t = std::max<std::uint64_t>(s + s / 2, 1500);
    // The cap is applied last, so it wins even over the 1500 minimum.
    return static_cast<std::size_t>(std::min<std::uint64_t>(t, cap));
}

PassageBudget passage_budget(const AiTarget& target) {
    const auto context = budget_context(target);
    const std::size_t b = context ? budget_chars(*context, k_passage_reserve, k_passage_chars_cap) : k_passage_chars_cap;
    // Splits the budget 4:3 in favour of the selection: 7000 becomes 4000 and 3000. Multiplying
    // before dividing keeps the rounding loss under one character.
    return {.selection = 4 * b / 7, .context = 3 * b / 7};
}

ExcerptBudget excerpt_budget(const AiTarget& target, std::uint64_t reserve) {
    const auto context = budget_context(target);
    if (!context) return {.block = std::nullopt, .excerpt = k_unknown_context_excerpt};
    // Block and excerpt share one budget, so 4038 characters give 2019 each.
    const std::size_t half = budget_chars(*context, reserve, k_excerpt_cap) / 2;
    return {.block = half, .excerpt = half};
}

std::optional<std::string> passage_task_text(const std::optional<std::string>& selection,
                                             const std::optional<std::string>& context, PassageBudget budget) {
    const std::string_view chosen = selection ? std::string_view(*selection) : std::string_view();
    if (util::trim_ws(chosen).empty()) return std::nullopt;
    std::string text = "<selection>\n";
    // Cutting comes before trimming, so leading blanks use up budget.
    text += util::trim_ws(util::take_chars(chosen, budget.selection));
    text += "\n</selection>";
    if (context && !util::trim_ws(*context).empty()) {
        std::string around = "<surrounding_context>\n";
        around += util::trim_ws(util::take_chars(*context, budget.context));
        around += "\n</surrounding_context>\n\n";
        text = around + text;
    }
    return text;
}

nlohmann::json text_block(std::string text) { return nlohmann::json{{"type", "text"}, {"text", std::move(text)}}; }

std::expected<void, std::string> run_ai_job(AiRun& run) {
    const std::string& task = run.request.task;
    if (task == "summary") return run_recap(run);
    if (task == "characters") return run_characters(run);
    if (task == "ask") return answer_question(run, run.request);
    if (task == "explain" || task == "translate" || task == "define") return run_passage_task(run);
    if (task == "bubbles") return run_bubbles(run);
    // The name is first checked here, so an unknown task still gets a run id and then fails
    // through its error event.
    return std::unexpected(app::translate_with("ai.err.unknownTask", {{"task", task}}));
}

void ai_run(core::Core& core, const app::Args& args, app::Reply reply) {
    auto request = decode_ai_request(args.any("req"));
    // The code below dereferences the request, so it relies on this call not returning.
    if (!request) args.fail("req", request.error());
    // Resolving the target may ask an Ollama server about its model (up to 3 s).
    answer_on_call_lane(std::move(reply), [&core, req = std::move(*request)]() mutable -> app::CommandResult {
        auto target = resolve_ai_target(core, req.provider, req.baseUrl, req.model);
        if (!target) return std::unexpected(target.error());
        if (target->provider.protocol == ProviderProtocol::ollama) {
            const OllamaModelFacts facts = ollama_show_model(*target);
            // Only facts the server reported replace the resolved values.
            if (facts.context) target->context = facts.context;
            if (facts.vision) target->vision = facts.vision;
        }
        return nlohmann::ordered_json(start_run(core, std::move(req), std::move(*target), run_ai_job));
    });
}

}  // namespace orvel::ai
