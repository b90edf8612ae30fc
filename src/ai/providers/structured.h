#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Structured (JSON) answers: the instruction that asks for them, Gemini's schema dialect and
// thinking setting, hiding <think> reasoning and reading JSON out of a model's text.
namespace orvel::ai {

struct AiTarget;
struct AiCallError;
struct ProviderRequest;

// JSON from a service (a reply, an error body, a piece of model text): strict syntax, nothing
// after the value, nesting up to the argument reader's limit. Anything else is none; reading
// stops at the first fault, so a hopeless text costs no more than the part read.
std::optional<nlohmann::json> parse_service_json(std::string_view text);

// The system text of the OpenAI-style, Gemini and Ollama bodies: the system prompt, its
// extra part after a blank line, and, when asked and a schema is given, the instruction to
// answer with JSON matching the schema.
std::string json_reply_instruction(const ProviderRequest& request, bool add_instruction);

// The schema in Gemini's dialect: "type" texts upper-cased, "additionalProperties" left out.
nlohmann::json gemini_schema(const nlohmann::json& schema);

// Whether a Gemini request may carry a thinking setting for this model.
bool gemini_thinking_allowed(std::string_view model);

// After a failed call: whether Gemini refused the model's thinking setting. The model is then
// remembered until the program ends and the caller resends at once without the setting.
bool learn_no_thinking_model(const AiTarget& target, const AiCallError& error);

// The reasoning filter of one reply.
struct ThinkFilter {
    std::string buffer;   // text not yet decided
    bool inside = false;  // the text so far ends inside a <think> block
};

// The visible part of the next piece of a reply; a tag cut between pieces is held back until
// the next one decides it.
std::string strip_think_blocks(ThinkFilter& filter, std::string_view chunk);
// What was held back at the end of the reply (nothing when it ends inside a block).
std::string finish(ThinkFilter& filter);

// The JSON array or object in a model's text: the whole text, a ``` fence, or the first
// bracketed part that reads as JSON. None when there is none.
std::optional<nlohmann::json> extract_json(std::string_view text);

}  // namespace orvel::ai
