#include "ai/usage.h"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "ai/commands.h"
#include "ai/key_store.h"
#include "app/args.h"
#include "core/core.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

std::int64_t as_sql_count(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(v, max));
}

struct StoredRow {
    std::string model;
    Usage usage;
    std::int64_t requests;
};

std::vector<StoredRow> month_rows(core::Core& core, const std::string& month) {
    try {
        return core.with_db([&](core::Database& db) {
            std::vector<StoredRow> rows;
            auto st = db.prepare_cached(
                "SELECT model, input, output, cache_read, cache_write, requests FROM ai_usage WHERE month = ?1");
            st->bind(1, month);
            while (st->step()) {
                if (st->column_type(0) != core::ColumnType::Text) continue;
                bool readable = true;
                std::int64_t n[5] = {};
                for (int c = 1; c <= 5; ++c) {
                    if (st->column_type(c) != core::ColumnType::Integer || st->int64(c) < 0) readable = false;
                    else n[c - 1] = st->int64(c);
                }
                if (!readable) continue;
                rows.push_back({st->text(0),
                                Usage{static_cast<std::uint64_t>(n[0]), static_cast<std::uint64_t>(n[1]),
                                      static_cast<std::uint64_t>(n[2]), static_cast<std::uint64_t>(n[3])},
                                n[4]});
            }
            return rows;
        });
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

nlohmann::ordered_json usage_json(const Usage& u) {
    return nlohmann::ordered_json{
        {"input", u.input}, {"output", u.output}, {"cacheRead", u.cacheRead}, {"cacheWrite", u.cacheWrite}};
}

std::string month_of(std::chrono::system_clock::time_point t) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

std::string current_month() { return month_of(std::chrono::system_clock::now()); }

std::string usage_model_key(std::string_view provider, std::string_view model) {
    if (provider == "anthropic") return std::string(model);
    return std::string(provider) + "/" + std::string(model);
}

void record_ai_usage(core::Core& core, std::string_view model_key, const Usage& usage) {
    const std::string month = current_month();
    try {
        core.with_db([&](core::Database& db) {
            auto st = db.prepare_cached(
                "INSERT INTO ai_usage (month, model, input, output, cache_read, cache_write, requests) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1) "
                "ON CONFLICT(month, model) DO UPDATE SET input = input + excluded.input, "
                "output = output + excluded.output, cache_read = cache_read + excluded.cache_read, "
                "cache_write = cache_write + excluded.cache_write, requests = requests + 1");
            st->bind_all(month, model_key, as_sql_count(usage.input), as_sql_count(usage.output),
                         as_sql_count(usage.cacheRead), as_sql_count(usage.cacheWrite));
            st->run();
        });
    } catch (const std::exception&) {
        // The answer has already reached the user; only this call's counts are lost.
    }
}

double usage_cost(const Usage& usage, const Price& price) {
    return (static_cast<double>(usage.input) * price.input + static_cast<double>(usage.output) * price.output +
            static_cast<double>(usage.cacheRead) * price.cacheRead +
            static_cast<double>(usage.cacheWrite) * price.input * 1.25) /
           1'000'000.0;
}

std::string key_hint(std::string_view key) {
    const std::size_t chars = util::char_count(key);
    std::string_view tail = key;
    if (chars > 4) {
        std::string_view skipped = util::take_chars(key, chars - 4);
        tail = key.substr(skipped.size());
    }
    std::string_view head = util::take_chars(key, 4);
    const std::size_t sep = key.find_first_of("-_");
    if (sep != std::string_view::npos && sep < 7) {
        const std::size_t next = key.find('-', sep + 1);
        if (next != std::string_view::npos && next - (sep + 1) <= 4) head = key.substr(0, next + 1);
        else head = key.substr(0, sep + 1);
    }
    return std::string(head) + "\u2026" + std::string(tail);
}

UsageRow price_usage_row(std::string model_key, const Usage& usage, std::int64_t requests) {
    UsageRow row;
    const std::size_t slash = model_key.find('/');
    if (slash != std::string::npos && provider_by_id(std::string_view(model_key).substr(0, slash))) {
        row.provider = model_key.substr(0, slash);
        row.modelId = model_key.substr(slash + 1);
    } else {
        row.provider = "anthropic";
        row.modelId = model_key;
    }
    row.model = std::move(model_key);
    row.usage = usage;
    row.requests = requests;
    if (auto price = model_price(row.provider, row.modelId)) {
        row.costUsd = usage_cost(usage, *price);
        row.priced = true;
    }
    return row;
}

nlohmann::ordered_json usage_row_json(const UsageRow& row) {
    return nlohmann::ordered_json{{"model", row.model},     {"provider", row.provider},
                                  {"modelId", row.modelId}, {"usage", usage_json(row.usage)},
                                  {"requests", row.requests}, {"costUsd", row.costUsd},
                                  {"priced", row.priced}};
}

nlohmann::ordered_json ai_status_json(const AiStatus& s) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& k : s.keys) keys.push_back({{"provider", k.provider}, {"hint", k.hint}});
    nlohmann::ordered_json usage = nlohmann::ordered_json::array();
    for (const auto& row : s.usage) usage.push_back(usage_row_json(row));
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& m : claude_models())
        models.push_back({{"id", m.id}, {"label", m.label}, {"input", m.price.input}, {"output", m.price.output}});
    nlohmann::ordered_json out;
    out["provider"] = s.provider;
    out["hasKey"] = s.hasKey;
    out["keyHint"] = s.keyHint ? nlohmann::ordered_json(*s.keyHint) : nlohmann::ordered_json(nullptr);
    out["secure"] = s.secure;
    out["keys"] = std::move(keys);
    out["month"] = s.month;
    out["usage"] = std::move(usage);
    out["totalCostUsd"] = s.totalCostUsd;
    out["models"] = std::move(models);
    return out;
}

AiStatus build_ai_status(core::Core& core, std::string_view provider) {
    const ProviderInfo* found = provider_by_id(provider);
    const ProviderInfo& entry = found ? *found : provider_catalogue().front();
    AiStatus s;
    s.provider = entry.id;
    s.month = current_month();
    for (auto& row : month_rows(core, s.month)) {
        s.usage.push_back(price_usage_row(std::move(row.model), row.usage, row.requests));
        s.totalCostUsd += s.usage.back().costUsd;
    }
    // Each key is read once: a read may also reseal an old row in place.
    std::optional<LoadedKey> own;
    for (const auto& p : provider_catalogue()) {
        auto key = load_provider_key(core, p.id);
        if (!key) continue;
        s.keys.push_back({std::string(p.id), key_hint(key->key)});
        if (&p == &entry) own = std::move(key);
    }
    s.hasKey = own.has_value() || !entry.needsKey;
    if (own) {
        s.keyHint = key_hint(own->key);
        s.secure = own->secure;
    }
    return s;
}

app::CommandResult ai_status(core::Core& core, const app::Args& args) {
    const std::string provider = args.opt_text("provider").value_or("anthropic");
    return ai_status_json(build_ai_status(core, provider));
}

}  // namespace orvel::ai
