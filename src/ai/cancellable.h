#pragma once
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ai/providers/calls.h"

// The whole model calls of a run: stopped at once by the run's cancel, their tokens booked,
// and structured answers given one repair pass.
namespace orvel::ai {

struct AiRun;
struct ProviderRequest;

// call_with_fallback on the run's target, ended by the run's cancel (the transfer is dropped
// and nothing is booked). Failures are translated texts. The caller books the usage.
std::expected<CallReply, std::string> call_cancellable(AiRun& run, const ProviderRequest& request);

// Books one finished call under the run's own model key (also when a fallback model answered)
// and adds it to the run's total. Never fails.
void note_call_usage(AiRun& run, const Usage& usage);

// The JSON value of a structured call; an unreadable answer is sent back once to be turned
// into JSON. Every finished call is booked.
std::expected<nlohmann::json, std::string> repair_json(AiRun& run, const ProviderRequest& request);

// The second request of repair_json, from the first request and its unreadable reply.
ProviderRequest repair_request(const ProviderRequest& first, std::string_view reply);

}  // namespace orvel::ai
