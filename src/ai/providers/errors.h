#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::net {
struct HttpError;
struct HttpResponse;
}  // namespace orvel::net

// The one error of every call to an AI service or local model server, and the sentence the
// user is shown for it.
namespace orvel::ai {

struct AiTarget;

struct AiCallError {
    // The service answered with a failure; status 0 when none is known (an error inside a stream).
    struct Http {
        std::string code;
        std::string message;
        std::uint16_t status = 0;
    };
    // The exchange itself failed; text is the HTTP client's own description.
    struct Network {
        std::string text;
        bool timeout = false;
    };
    struct Refused {};    // the model declined to answer
    struct Cancelled {};  // the user cancelled the run
    struct Other {
        std::string text;
    };

    std::variant<Http, Network, Refused, Cancelled, Other> value;

    const Http* http() const { return std::get_if<Http>(&value); }
};

// The longest error body that is read; services' error documents are far shorter.
inline constexpr std::size_t k_error_body_limit = 64 * 1024;

AiCallError network_call_error(const net::HttpError& failure);

// A response whose status is not a success: its body (the first 64 KiB, read as JSON when it
// is JSON) gives the code and the message.
AiCallError http_call_error(const net::HttpResponse& response);
AiCallError http_call_error(long status, std::string_view body);

// The code and the message of a service's error document; the body text stands in for a
// message when the document has none.
std::pair<std::string, std::string> extract_error_fields(const nlohmann::json& doc, std::string_view body);

// The "quotaId" texts of a Google error's details, in document order.
std::vector<std::string> quota_violation_ids(const nlohmann::json& details);

// The translated sentence for a failed call. An Http failure also writes one WARN line
// (provider, model, status, code, message); the target's key never appears in it.
std::string classify_ai_error(const AiTarget& target, const AiCallError& error);

// A free-tier quota failure, which the calls treat like a busy model.
struct FreeTierLimit {
    struct PerMinute {
        std::optional<std::uint32_t> retrySeconds;
    };
    struct PerDay {
        std::optional<std::uint32_t> limit;
    };
    std::variant<PerMinute, PerDay> value;
};

std::optional<FreeTierLimit> parse_free_tier_limit(const AiCallError& error);

// The decimal number after the first occurrence of the marker (white space skipped); none
// when there is no marker, no digit, or a number past 32 bits.
std::optional<std::uint32_t> number_after(std::string_view text, std::string_view marker);

}  // namespace orvel::ai
