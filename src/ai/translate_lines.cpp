#include "ai/translate_lines.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/providers/calls.h"
#include "ai/providers/catalogue.h"
#include "ai/providers/requests.h"
#include "ai/providers/structured.h"
#include "ai/usage.h"
#include "app/args.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "net/executor.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

using nlohmann::json;

constexpr std::string_view k_line_model = "claude-haiku-4-5";

std::string system_text(const std::string& language) {
    return "You translate sentences of a book that is being read aloud. Translate each string of the JSON array "
           "'lines' into natural, fluent " +
           language +
           " that sounds good when spoken. Keep the number and order of items: exactly one translation per item, "
           "nothing merged or split. Keep names consistent and spell them the way published " +
           language + " translations do. An item already in " + language +
           " is returned unchanged. Reply with JSON only: {\"lines\": [\"...\"]}.";
}

json reply_schema() {
    return json{{"type", "object"},
                {"properties", {{"lines", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                {"required", json::array({"lines"})}};
}

// The call, ended when the time is up: the timer cancels it, and then the result is "timeout".
std::expected<CallReply, std::string> call_within(const AiTarget& target, const ProviderRequest& request,
                                                  std::chrono::milliseconds limit) {
    net::CancelToken done, deadline;
    std::atomic<bool> timed_out{false};
    std::thread timer([&] {
        if (!done.wait_for(limit)) {
            timed_out = true;
            deadline.cancel();
        }
    });
    auto reply = call_with_fallback(target, request, &deadline);
    done.cancel();
    timer.join();
    if (timed_out) return std::unexpected(std::string("timeout"));
    return reply;
}

std::expected<std::vector<std::string>, std::string> read_lines(const CallReply& reply, std::size_t expected) {
    auto value = extract_json(reply.text);
    if (!value) return std::unexpected(app::translate("ai.err.badResponse"));
    const json* list = &*value;
    if (value->is_object() && value->contains("lines")) list = &(*value)["lines"];
    if (!list->is_array()) return std::unexpected(app::translate("ai.err.badResponse"));
    std::vector<std::string> items;
    items.reserve(list->size());
    for (const auto& item : *list)
        items.emplace_back(item.is_string() ? std::string(util::trim_ws(item.get_ref<const std::string&>())) : "");
    if (items.size() != expected) return std::unexpected(fmt::format("{} lines for {}", items.size(), expected));
    return items;
}

}  // namespace

std::string line_language_name(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> k_names[] = {
        {"ko", "Korean"}, {"en", "English"}, {"ja", "Japanese"}, {"zh", "Simplified Chinese"},
        {"es", "Spanish"}, {"fr", "French"}, {"de", "German"}};
    for (const auto& [c, name] : k_names)
        if (c == code) return std::string(name);
    return std::string(code);
}

std::expected<AiTarget, std::string> translate_lines_target(core::Core& core, const TranslateLinesArgs& args) {
    const std::string provider = args.provider && !args.provider->empty() ? *args.provider : "anthropic";
    const std::string model = provider == "anthropic" ? std::string(k_line_model) : args.model.value_or("");
    return resolve_ai_target(core, provider, args.baseUrl, model);
}

std::expected<std::vector<std::string>, std::string> translate_lines(core::Core& core, const TranslateLinesArgs& args,
                                                                     std::chrono::milliseconds timeout) {
    std::vector<std::string> lines(args.lines.begin(),
                                   args.lines.begin() + static_cast<std::ptrdiff_t>(std::min(args.lines.size(), k_translate_lines_max)));
    if (lines.empty()) return lines;
    auto target = translate_lines_target(core, args);
    if (!target) return std::unexpected(target.error());

    const std::string language = line_language_name(args.to);
    ProviderRequest request;
    request.system = system_text(language);
    request.content.push_back(json{{"type", "text"},
                                   {"text", json{{"lines", lines}}.dump(-1, ' ', false, json::error_handler_t::replace)}});
    request.effort = "low";
    request.max_tokens = 4000;
    request.schema = reply_schema();

    auto result = [&]() -> std::expected<std::vector<std::string>, std::string> {
        auto reply = call_within(*target, request, timeout);
        if (!reply) return std::unexpected(reply.error());
        record_ai_usage(core, usage_model_key(target->provider.id, target->model), reply->usage);
        return read_lines(*reply, lines.size());
    }();
    if (!result) app::log_warn("ai translate: " + result.error());
    return result;
}

void ai_translate_lines(core::Core& core, const app::Args& args, app::Reply reply) {
    TranslateLinesArgs a{args.opt_text("provider"), args.opt_text("baseUrl"), args.opt_text("model"), args.texts("lines"),
                         args.text("to")};
    // The call waits on the network: on the model-call lane, not the blocking pool.
    app::ai_call_lane().post([&core, a = std::move(a), reply = std::move(reply)] {
        app::CommandResult answer = std::unexpected(std::string("internal error"));
        app::run_guarded([&] {
            auto got = translate_lines(core, a);
            if (got)
                answer = nlohmann::ordered_json(std::move(*got));
            else
                answer = std::unexpected(std::move(got.error()));
        });
        reply(std::move(answer));
    });
}

}  // namespace orvel::ai
