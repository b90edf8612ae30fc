#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "net/http.h"

// One model call as an HTTP request in the wire protocol of the chosen service. Requests are
// built here and sent by the call layers.
namespace orvel::ai {

// A model call in Anthropic's terms; the other protocols convert it.
struct ProviderRequest {
    // The user turn: {"type":"text","text":…} and
    // {"type":"image","source":{"type":"base64","media_type":…,"data":…}} blocks.
    std::vector<nlohmann::json> content;
    std::optional<nlohmann::json> schema;  // the JSON Schema of a structured reply
    std::string system;
    std::string effort;                       // "low" or "medium", for models that take it
    std::optional<std::string> system_extra;  // a second, separately cached part of the system text
    std::uint32_t max_tokens = 0;
};

// A request ready for net::ai_client(): POST, address, headers and JSON body. No redirects
// are followed, so a key never travels to another address.
struct ProviderHttpRequest {
    net::HttpRequest http;
    // Names of the headers that carry the key: never printed or logged.
    std::vector<std::string> sensitive_headers;

    bool is_sensitive(std::string_view header) const;
};

// Refuses (translated text) a Gemini model that cannot be one path segment ("." and "..")
// and a key that would travel over plain http to another computer; nothing else fails.
std::expected<ProviderHttpRequest, std::string> build_provider_request(const AiTarget& target,
                                                                       const ProviderRequest& request,
                                                                       JsonMode json_mode, bool stream);

// The key header of the target's protocol (flagged sensitive) and the fixed service headers.
ProviderHttpRequest& apply_auth_headers(ProviderHttpRequest& request, const AiTarget& target);

// Anthropic-style blocks as the joined text of the text blocks ("\n\n" between them) and the
// images as (media type, base64 data), in order.
struct SplitContent {
    std::string text;
    std::vector<std::pair<std::string, std::string>> images;
};
SplitContent split_content_blocks(const std::vector<nlohmann::json>& blocks);

}  // namespace orvel::ai
