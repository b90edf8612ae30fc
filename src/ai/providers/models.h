#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "ai/providers/catalogue.h"

// What a model can do and what it costs: from its name, the compiled-in tables and, for
// Ollama, the local server itself.
namespace orvel::ai {

// US dollars per million tokens. Cache writes are charged at 1.25 times `input`.
struct Price {
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    bool operator==(const Price&) const = default;
};
nlohmann::ordered_json price_json(const Price& p);

struct ClaudeModel {
    std::string_view id;
    std::string_view label;
    Price price;
    bool sendsEffort;
    bool serverFallback;
};
// The three Claude models in their fixed order.
std::span<const ClaudeModel> claude_models();
// Exact id match; none for any other id (whose request flags are then both off).
const ClaudeModel* find_claude_model(std::string_view model);

bool model_has_vision(const ProviderInfo& entry, std::string_view model);

// (0, 0, 0) for every model of a local entry; otherwise the price row of the provider with
// the longest prefix of the model id (case-sensitive), or none.
std::optional<Price> model_price(std::string_view provider, std::string_view model);

struct OllamaModelFacts {
    std::optional<std::uint32_t> context;
    std::optional<bool> vision;
};
inline constexpr std::chrono::milliseconds k_ollama_show_timeout{3000};
// Asks the Ollama server of the target about its model, without any key. Never fails: a
// server that is down, slow, refuses or answers nonsense gives two unknowns.
OllamaModelFacts ollama_show_model(const AiTarget& target);
// The two facts read from a /api/show reply (any JSON value).
OllamaModelFacts ollama_model_facts(const nlohmann::json& reply);

struct ModelCaps {
    bool vision = false;
    std::optional<std::uint32_t> context;
    JsonMode structured = JsonMode::prompt;
    bool streaming = true;
    bool local = false;
    std::optional<Price> price;
};
nlohmann::ordered_json model_caps_json(const ModelCaps& caps);

}  // namespace orvel::ai
