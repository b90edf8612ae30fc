#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/models.h"

// A provider's own list of chat models, and the model servers that answer on this computer.
namespace orvel::ai {

struct ModelInfo {
    std::string id;
    std::string label;
    std::optional<std::uint32_t> context;
    std::optional<bool> vision;
    std::optional<Price> price;
};

// The label falls back to the id, the vision flag to what the name tells; the price comes
// from the tables.
ModelInfo make_model_info(const ProviderInfo& entry, std::string id, std::optional<std::string> label = std::nullopt,
                          std::optional<std::uint32_t> context = std::nullopt,
                          std::optional<bool> vision = std::nullopt);
nlohmann::ordered_json model_info_to_json(const std::vector<ModelInfo>& models);

inline constexpr std::chrono::milliseconds k_probe_timeout{1500};
inline constexpr std::chrono::milliseconds k_local_list_timeout{5000};
inline constexpr std::chrono::milliseconds k_list_timeout{20000};

// The chat models the target's service lists (its first page), sorted by id, or the entry's
// suggested models when it lists none or cannot list; a failure is the translated text.
// `limit` bounds the whole exchange.
std::expected<std::vector<ModelInfo>, std::string> list_provider_models(const AiTarget& target,
                                                                        std::chrono::milliseconds limit);

// The models of one listing reply (any JSON value) by the protocol's rules, before sorting.
std::vector<ModelInfo> read_model_list(const AiTarget& target, const nlohmann::json& reply);

struct LocalServer {
    std::string provider;
    std::string name;
    std::string baseUrl;
    std::vector<ModelInfo> models;
};
nlohmann::ordered_json local_servers_json(const std::vector<LocalServer>& servers);

// Lists every target at once within `limit`; the ones that answer, in the given order.
std::vector<LocalServer> probe_local_targets(std::span<const AiTarget> targets, std::chrono::milliseconds limit);
std::optional<LocalServer> probe_local_provider(const ProviderInfo& entry);

}  // namespace orvel::ai
