/*
 * Carries out the commands that set, remove and test a provider's key. Setting or removing happens
 * within the call and answers with a status built after the write. Testing goes to the model-call
 * lane, where the target is resolved, its transport checked and its models counted, and the first
 * step that fails supplies the error text.
 */
#include <nlohmann/json.hpp>

#include "ai/commands.h"
#include "ai/key_store.h"
#include "ai/providers/catalogue.h"
#include "ai/providers/lists.h"
#include "ai/usage.h"
#include "app/args.h"
#include "app/i18n.h"
#include "util/unicode.h"

namespace orvel::ai {

app::CommandResult ai_set_key(core::Core& core, const app::Args& args) {
    const std::string provider = args.opt_text("provider").value_or("anthropic");
    const auto key = args.opt_text("key");
    // Checked before any write, so an unknown provider cannot create or delete a row.
    if (!provider_by_id(provider))
        throw app::ReplyText(app::translate_with("ai.err.unknownProvider", {{"provider", provider}}));
    // A missing key, an empty one and one of white space only all become an empty view, which
    // removes the row below. The view points into key, which lives until the function returns.
    const std::string_view trimmed = key ? util::trim_ws(*key) : std::string_view();
    if (!trimmed.empty()) {
        if (auto stored = store_provider_key(core, provider, trimmed); !stored) throw app::ReplyText(stored.error());
    } else if (auto removed = write_ai_kv(core, provider_row_key(provider), std::nullopt); !removed) {
        throw app::ReplyText(removed.error());
    }
    return ai_status_json(build_ai_status(core, provider));
}

std::expected<std::string, std::string> test_provider_key(core::Core& core, std::optional<std::string_view> provider,
                                                          std::optional<std::string_view> base_url,
                                                          const ModelCounter& count_models) {
    // A model list needs no model; "-" lets the resolution pass its model check.
    auto target = resolve_ai_target(core, provider, base_url, "-");
    if (!target) return std::unexpected(target.error());
    // Has to come before the count: a target refused here gets no listing request.
    if (auto safe = check_key_transport(*target); !safe) return std::unexpected(safe.error());
    auto count = count_models(*target, k_key_test_timeout);
    if (!count) return std::unexpected(count.error());
    const ProviderInfo& entry = target->provider;
    // Without a required key the listing proves only that the server answers, so the text gives
    // the number of models instead. An empty list still counts as success, with count 0.
    if (entry.local || !entry.needsKey)
        return app::translate_with("ai.test.connected", {{"count", std::to_string(*count)}});
    return app::translate("ai.keyOk");
}

void ai_test_key(core::Core& core, const app::Args& args, app::Reply reply) {
    std::optional<std::string> provider = args.opt_text("provider");
    std::optional<std::string> base_url = args.opt_text("baseUrl");
    // The work may run after this function has returned, so it owns its strings and does not touch
    // args. core is held by reference and must outlive the work.
    answer_on_call_lane(std::move(reply), [&core, provider = std::move(provider),
                                            base_url = std::move(base_url)]() -> app::CommandResult {
        auto count = [](const AiTarget& target, std::chrono::seconds limit) -> std::expected<std::size_t, std::string> {
            auto models = list_provider_models(target, limit);
            if (!models) return std::unexpected(models.error());
            return models->size();
        };
        auto tested = test_provider_key(core, provider, base_url, count);
        if (!tested) return std::unexpected(tested.error());
        return nlohmann::ordered_json(*tested);
    });
}

}  // namespace orvel::ai
