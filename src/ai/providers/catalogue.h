#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

// The built-in AI services and local model servers, and the call target made from the user's
// choice of one of them.
namespace orvel::ai {

enum class ProviderProtocol { anthropic, openai, gemini, ollama };
enum class JsonMode { schema, object, prompt };

std::string_view protocol_name(ProviderProtocol p);
std::string_view json_mode_name(JsonMode m);

// One catalogue row; rows are static and never change, so holders keep references to them.
struct ProviderInfo {
    std::string_view id;
    std::string_view name;
    ProviderProtocol protocol;
    std::string_view baseUrl;  // empty: the user supplies one
    bool needsKey;
    bool local;     // a server on this computer: free, probed, long time-outs
    bool editBase;  // the user may replace baseUrl
    std::string_view keyUrl;
    std::string_view keyPlaceholder;
    std::string_view defaultModel;  // empty: the user chooses
    bool vision;
    JsonMode json;
    bool streamUsage;
    bool listModels;
    std::span<const std::string_view> suggested;
    std::span<const std::string_view> busyFallback;
};

// The sixteen entries in their fixed order; the first (anthropic) is the fallback entry.
std::span<const ProviderInfo> provider_catalogue();

// The entry whose id is exactly this (no trimming, no case folding).
const ProviderInfo* provider_by_id(std::string_view id);

struct AiTarget {
    std::string baseUrl;  // no trailing "/"; may be empty from make_ai_target
    std::string model;    // trimmed
    std::optional<std::string> key;  // as stored; absent when none or blank
    std::optional<std::uint32_t> context;  // filled only by the Ollama model query
    std::optional<bool> vision;            // likewise
    const ProviderInfo& provider;
};

// Never fails. A given base address counts only for entries with editBase.
AiTarget make_ai_target(const ProviderInfo& entry, std::optional<std::string_view> base_url,
                        std::optional<std::string_view> key, std::string_view model);

// The target of a call: the entry (absent or "" means "anthropic"), its stored key, the model
// (the entry's default when blank). Fails with a translated text: unknown provider, no key,
// no base address, no model, in that order.
std::expected<AiTarget, std::string> resolve_ai_target(core::Core& core, std::optional<std::string_view> provider,
                                                       std::optional<std::string_view> base_url,
                                                       std::string_view model);

// Every request that carries a key passes this before anything is sent: a key goes only over
// https, or over http to a loopback host (127.0.0.0/8, ::1, localhost). Key-less requests may
// go to any http or https address (a server on the LAN); the HTTP client refuses other schemes.
// Fails with a translated text.
std::expected<void, std::string> check_key_transport(std::string_view url, bool sends_key);
std::expected<void, std::string> check_key_transport(const AiTarget& target);

// One catalogue entry as the ai_providers command lists it.
nlohmann::ordered_json provider_json(const ProviderInfo& p);

}  // namespace orvel::ai
