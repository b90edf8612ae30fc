#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/providers/models.h"

namespace orvel::core {
class Core;
}

// Token usage per UTC month and model in the table ai_usage, its estimated cost, and the
// status report of keys and usage.
namespace orvel::ai {

// The token counts of one call, a run or a month.
struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cacheRead = 0;
    std::uint64_t cacheWrite = 0;
    bool operator==(const Usage&) const = default;
};
nlohmann::ordered_json usage_json(const Usage& u);

// "YYYY-MM" of the moment in UTC.
std::string month_of(std::chrono::system_clock::time_point t);
std::string current_month();

// The model id alone for anthropic, otherwise "provider/model".
std::string usage_model_key(std::string_view provider, std::string_view model);

// Adds one call's counts to this month's row of the key. A database that cannot take it only
// loses these counts.
void record_ai_usage(core::Core& core, std::string_view model_key, const Usage& usage);

double usage_cost(const Usage& usage, const Price& price);

// The first four and last four characters around "…", the head stretched to keep a vendor
// prefix such as "sk-ant-" whole.
std::string key_hint(std::string_view key);

struct UsageRow {
    std::string model;  // the stored key
    std::string provider;
    std::string modelId;
    Usage usage;
    std::int64_t requests = 0;
    double costUsd = 0;
    bool priced = false;
};
// One ai_usage row read back: the key split at its first "/" when the part before it is a
// catalogue id, otherwise an Anthropic model.
UsageRow price_usage_row(std::string model_key, const Usage& usage, std::int64_t requests);
nlohmann::ordered_json usage_row_json(const UsageRow& row);

struct KeyListing {
    std::string provider;
    std::string hint;
};

struct AiStatus {
    std::string provider;
    bool hasKey = false;
    std::optional<std::string> keyHint;
    bool secure = true;
    std::vector<KeyListing> keys;
    std::string month;
    std::vector<UsageRow> usage;
    double totalCostUsd = 0;
};
nlohmann::ordered_json ai_status_json(const AiStatus& s);

// Never fails; blocking (database reads and key unsealing). An id not in the catalogue reports
// on the first entry.
AiStatus build_ai_status(core::Core& core, std::string_view provider);

}  // namespace orvel::ai
