/*
 * Turns a provider's model listing into ModelInfo values and finds the local servers that answer.
 * list_call settles from the target alone whether the result is the suggested models, a failure
 * text or a GET request still to be sent; read_list_response turns the outcome of such a request
 * into models or a translated failure. list_provider_models joins the two around one wait, while
 * probe_local_targets has many requests open together and shares a mutex-guarded counter with
 * their callbacks. The command functions at the end run this waiting work on the AI call lane and
 * answer through the reply they are given.
 */
#include "ai/providers/lists.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/commands.h"
#include "ai/providers/errors.h"
#include "ai/providers/requests.h"
#include "ai/providers/structured.h"
#include "app/args.h"
#include "app/errors.h"
#include "app/i18n.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "net/executor.h"
#include "util/unicode.h"

namespace orvel::ai {

using json = nlohmann::json;
using Response = std::expected<net::HttpResponse, net::HttpError>;

namespace {

// Model lists run to a few megabytes at most (OpenRouter's is the longest).
constexpr std::uint64_t k_list_body_limit = 32ull * 1024 * 1024;

bool has_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Gives null for a value that is not an object as well as for a missing key, so lookups can be
// chained on any reply without throwing. The pointer leads into `v` and is good only as long as
// `v` is. A member holding JSON null is still found.
const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A member of another type counts as absent: an id sent as a number drops that model, where
// get<std::string>() alone would throw and lose the whole list.
std::optional<std::string> string_member(const json& v, const char* key) {
    const json* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// A non-negative integer, saturated to 32 bits.
std::optional<std::uint32_t> count_value(const json* v) {
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    // A negative or fractional number gives none. 5000000000 is past 32 bits and becomes
    // 4294967295, not the small number a plain cast would leave.
    if (v->is_number_unsigned()) n = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    else return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// Expects text already in lower case. A known start is required and an excluded word anywhere
// rejects: "gpt-4o" passes, "gpt-4o-audio-preview" fails on "audio", and "text-embedding-3-small"
// fails at the start.
bool openai_chat_model(std::string_view lowered) {
    static constexpr std::array<std::string_view, 5> starts{"gpt-", "o1", "o3", "o4", "chatgpt"};
    static constexpr std::array<std::string_view, 12> excluded{"embedding", "tts",      "whisper", "dall-e",
                                                               "moderation", "image",   "audio",   "realtime",
                                                               "transcribe", "search",  "instruct", "codex"};
    return std::ranges::any_of(starts, [&](std::string_view s) { return lowered.starts_with(s); }) &&
           !has_any(lowered, excluded);
}

// The reply's context size is not read, so it stays unknown, and vision is set to true for every
// model instead of being looked up by name.
std::optional<ModelInfo> anthropic_model(const ProviderInfo& entry, const json& m) {
    auto id = string_member(m, "id");
    if (!id) return std::nullopt;
    return make_model_info(entry, std::move(*id), string_member(m, "display_name"), std::nullopt, true);
}

std::optional<ModelInfo> openai_model(const ProviderInfo& entry, const json& m) {
    auto id = string_member(m, "id");
    if (!id) return std::nullopt;
    const std::string lowered = util::ascii_lower(*id);
    // Several services can share this protocol, so the strict name filter is only for the openai
    // entry. The others lose just the ids that contain "embed".
    if (entry.id == "openai" && !openai_chat_model(lowered)) return std::nullopt;
    if (lowered.find("embed") != std::string::npos) return std::nullopt;
    // Three places are tried in turn and the first key present wins, even when its value turns out
    // not to be a count; count_value then gives none.
    const json* context = member(m, "context_length");
    if (!context) context = member(m, "max_context_length");
    if (!context)
        if (const json* top = member(m, "top_provider")) context = member(*top, "context_length");
    // Three states matter here. Without an input_modalities array the flag stays unset and
    // make_model_info asks model_has_vision; with one, a list lacking "image" is a definite false
    // that overrides what the name suggests.
    std::optional<bool> vision;
    if (const json* arch = member(m, "architecture"))
        if (const json* inputs = member(*arch, "input_modalities"); inputs && inputs->is_array())
            vision = std::ranges::any_of(*inputs, [](const json& x) { return x.is_string() && x.get_ref<const std::string&>() == "image"; });
    return make_model_info(entry, std::move(*id), string_member(m, "name"), count_value(context), vision);
}

std::optional<ModelInfo> gemini_model(const ProviderInfo& entry, const json& m) {
    // A model that does not name generateContent among its methods cannot serve a chat call, so a
    // missing or malformed list drops it too.
    const json* methods = member(m, "supportedGenerationMethods");
    if (!methods || !methods->is_array() ||
        std::ranges::none_of(*methods, [](const json& x) { return x.is_string() && x.get_ref<const std::string&>() == "generateContent"; }))
        return std::nullopt;
    auto name = string_member(m, "name");
    if (!name) return std::nullopt;
    // A view into `name`, which must stay alive until the id is copied out below.
    // "models/gemini-pro" becomes "gemini-pro", the form the request address needs, since that
    // adds its own "models/".
    std::string_view id = *name;
    while (id.starts_with("models/")) id.remove_prefix(7);
    static constexpr std::array<std::string_view, 6> excluded{"embedding", "tts", "image", "aqa", "live", "native-audio"};
    const std::string lowered = util::ascii_lower(id);
    if (!lowered.starts_with("gemini") || has_any(lowered, excluded)) return std::nullopt;
    return make_model_info(entry, std::string(id), string_member(m, "displayName"), count_value(member(m, "inputTokenLimit")),
                           true);
}

std::optional<ModelInfo> ollama_model(const ProviderInfo& entry, const json& m) {
    if (!m.is_object()) return std::nullopt;
    // "model" is read only when there is no "name" key at all; a "name" that is not a string drops
    // the entry.
    auto id = m.contains("name") ? string_member(m, "name") : string_member(m, "model");
    if (!id) return std::nullopt;
    if (util::ascii_lower(*id).find("embed") != std::string::npos) return std::nullopt;
    const json* details = member(m, "details");
    if (details) {
        if (auto family = string_member(*details, "family")) {
            // Catches encoder models whose id does not contain "embed". The family is compared
            // whole, so a longer family name that merely contains "bert" is kept unless it is in
            // the table.
            static constexpr std::array<std::string_view, 4> encoders{"bert", "nomic-bert", "roberta", "xlm-roberta"};
            if (std::ranges::find(encoders, util::ascii_lower(*family)) != encoders.end()) return std::nullopt;
        }
    }
    // Copied before the id is moved away below. With the id "llama3:latest" and the size "8.0B"
    // the label reads "llama3:latest · 8.0B".
    std::string label = *id;
    if (details)
        if (auto size = string_member(*details, "parameter_size"); size && !size->empty()) label += " \u00B7 " + *size;
    return make_model_info(entry, std::move(*id), std::move(label));
}

std::vector<ModelInfo> suggested_models(const ProviderInfo& entry) {
    std::vector<ModelInfo> out;
    for (std::string_view id : entry.suggested) out.push_back(make_model_info(entry, std::string(id)));
    return out;
}

// At most one of `answered` and `failed` is set. `http` is meant to be sent only when both are
// empty.
struct ListCall {
    std::optional<std::vector<ModelInfo>> answered;  // no request needed
    std::optional<std::string> failed;
    net::HttpRequest http;
};

// The order of the checks matters: an entry that cannot list gets its suggestions even without an
// address, and the key's transport is checked before any header carries the key.
ListCall list_call(const AiTarget& target, std::chrono::milliseconds limit) {
    const ProviderInfo& entry = target.provider;
    if (!entry.listModels) return {suggested_models(entry), std::nullopt, {}};
    if (target.baseUrl.empty()) return {std::nullopt, app::translate("ai.err.noBaseUrl"), {}};
    // A key goes only where a call's key may go.
    if (auto safe = check_key_transport(target); !safe) return {std::nullopt, safe.error(), {}};
    std::string_view path;
    switch (entry.protocol) {
        case ProviderProtocol::anthropic: path = "/v1/models?limit=100"; break;
        case ProviderProtocol::openai: path = "/models"; break;
        case ProviderProtocol::gemini: path = "/v1beta/models?pageSize=1000"; break;
        case ProviderProtocol::ollama: path = "/api/tags"; break;
    }
    ProviderHttpRequest request;
    request.http.method = "GET";
    request.http.url = target.baseUrl + std::string(path);
    request.http.total_timeout = limit;
    // Following a redirect could take the key headers to another address. Left alone, a 3xx status
    // falls outside 200 to 299 and is read as a failure.
    request.http.follow_redirects = false;
    request.http.max_body = k_list_body_limit;
    apply_auth_headers(request, target);
    return {std::nullopt, std::nullopt, std::move(request.http)};
}

// Takes the response by value because an error body is shortened in place.
std::expected<std::vector<ModelInfo>, std::string> read_list_response(const AiTarget& target, Response response) {
    if (!response) return std::unexpected(classify_ai_error(target, network_call_error(response.error())));
    if (response->status < 200 || response->status > 299) {
        // A listing may be as large as 32 MiB, so an error body is cut to the error limit before
        // it is searched for a code and a message.
        if (response->body.size() > k_error_body_limit) response->body.resize(k_error_body_limit);
        return std::unexpected(classify_ai_error(target, http_call_error(*response)));
    }
    auto doc = parse_service_json(response->body);
    if (!doc)
        return std::unexpected(classify_ai_error(target, AiCallError{AiCallError::Other{"error decoding response body"}}));
    std::vector<ModelInfo> models = read_model_list(target, *doc);
    // unique removes only neighbours, so the sort has to come first. Because the sort is stable,
    // the entry the service listed first is the one kept among equal ids.
    std::ranges::stable_sort(models, {}, &ModelInfo::id);
    auto dup = std::ranges::unique(models, {}, &ModelInfo::id);
    models.erase(dup.begin(), dup.end());
    // Also reached when the reply is valid JSON without the expected array, or when the filters
    // dropped every entry. The result is then empty only if the entry suggests nothing.
    if (models.empty()) return suggested_models(target.provider);
    return models;
}

}  // namespace

// The id is moved last because the label fallback, the vision lookup and the price lookup all read
// it first.
ModelInfo make_model_info(const ProviderInfo& entry, std::string id, std::optional<std::string> label,
                          std::optional<std::uint32_t> context, std::optional<bool> vision) {
    ModelInfo m;
    m.label = label && !label->empty() ? std::move(*label) : id;
    m.vision = vision ? *vision : model_has_vision(entry, id);
    m.price = model_price(entry.id, id);
    m.context = context;
    m.id = std::move(id);
    return m;
}

// Unknown facts are left out, not written as null, so a reader can tell "vision": false from a
// model whose vision is unknown. The ordered type keeps the members as inserted.
nlohmann::ordered_json model_info_to_json(const std::vector<ModelInfo>& models) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : models) {
        nlohmann::ordered_json o{{"id", m.id}, {"label", m.label}};
        if (m.context) o["context"] = *m.context;
        if (m.vision) o["vision"] = *m.vision;
        if (m.price) o["price"] = price_json(*m.price);
        out.push_back(std::move(o));
    }
    return out;
}

// A reply of the wrong shape gives an empty list, not an error, and one unusable entry is skipped
// without losing its neighbours.
std::vector<ModelInfo> read_model_list(const AiTarget& target, const json& reply) {
    const ProviderInfo& entry = target.provider;
    const char* key = entry.protocol == ProviderProtocol::gemini || entry.protocol == ProviderProtocol::ollama ? "models" : "data";
    std::vector<ModelInfo> out;
    const json* list = member(reply, key);
    if (!list || !list->is_array()) return out;
    for (const json& m : *list) {
        std::optional<ModelInfo> info;
        switch (entry.protocol) {
            case ProviderProtocol::anthropic: info = anthropic_model(entry, m); break;
            case ProviderProtocol::openai: info = openai_model(entry, m); break;
            case ProviderProtocol::gemini: info = gemini_model(entry, m); break;
            case ProviderProtocol::ollama: info = ollama_model(entry, m); break;
        }
        if (info) out.push_back(std::move(*info));
    }
    return out;
}

std::expected<std::vector<ModelInfo>, std::string> list_provider_models(const AiTarget& target,
                                                                        std::chrono::milliseconds limit) {
    ListCall call = list_call(target, limit);
    if (call.answered) return std::move(*call.answered);
    if (call.failed) return std::unexpected(std::move(*call.failed));
    return read_list_response(target, net::await_call(net::ai_client(), std::move(call.http)));
}

nlohmann::ordered_json local_servers_json(const std::vector<LocalServer>& servers) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : servers)
        out.push_back({{"provider", s.provider}, {"name", s.name}, {"baseUrl", s.baseUrl}, {"models", model_info_to_json(s.models)}});
    return out;
}

// Each target ends in one of three ways: its models are known at once, it fails before any
// request, or its answer arrives in `got` under the same index. Failures of either kind just leave
// the target out.
std::vector<LocalServer> probe_local_targets(std::span<const AiTarget> targets, std::chrono::milliseconds limit) {
    // Every probe is in flight on the loop at once; this thread only waits for the answers.
    struct Answers {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::optional<Response>> got;
        std::size_t left = 0;
    };
    // Shared with the callbacks, each of which holds its own reference. `got` gets its full size
    // before the first call starts, so a callback can write its slot without moving the others.
    auto answers = std::make_shared<Answers>();
    answers->got.resize(targets.size());
    std::vector<std::optional<std::vector<ModelInfo>>> immediate(targets.size());
    std::vector<std::shared_ptr<net::CallHandle>> handles;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ListCall call = list_call(targets[i], limit);
        if (call.answered) immediate[i] = std::move(call.answered);
        if (call.answered || call.failed) continue;
        {
            // Counted before the call starts, because a quick answer could otherwise lower the
            // unsigned counter below zero. The lock is released before start_call, since the
            // callback takes the same mutex.
            std::lock_guard lock(answers->mu);
            ++answers->left;
        }
        handles.push_back(net::start_call(net::ai_client(), std::move(call.http), [answers, i](Response r) {
            std::lock_guard lock(answers->mu);
            answers->got[i] = std::move(r);
            --answers->left;
            answers->cv.notify_all();
        }));
    }
    {
        std::unique_lock lock(answers->mu);
        // With no request started the counter is already 0 and the wait returns at once. The wait
        // has no time limit of its own; it relies on the total_timeout that list_call put into
        // each request.
        answers->cv.wait(lock, [&] { return answers->left == 0; });
    }
    std::vector<LocalServer> out;
    // No lock is needed from here on: the counter was seen at 0 under the mutex, so every callback
    // has stored its answer. Walking by index gives the targets' order, whatever order the answers
    // came in.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::optional<std::vector<ModelInfo>> models = std::move(immediate[i]);
        if (!models && answers->got[i]) {
            auto listed = read_list_response(targets[i], std::move(*answers->got[i]));
            if (listed) models = std::move(*listed);
        }
        if (models)
            out.push_back({std::string(targets[i].provider.id), std::string(targets[i].provider.name), targets[i].baseUrl,
                           std::move(*models)});
    }
    return out;
}

std::optional<LocalServer> probe_local_provider(const ProviderInfo& entry) {
    const AiTarget target = make_ai_target(entry, std::nullopt, std::nullopt, "");
    auto found = probe_local_targets(std::span(&target, 1), k_probe_timeout);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// A std::exception thrown by the work becomes an error result, so the caller still gets its reply
// instead of waiting for one that never comes.
void answer_on_call_lane(app::Reply reply, std::function<app::CommandResult()> work) {
    app::ai_call_lane().post([reply = std::move(reply), work = std::move(work)] {
        app::CommandResult result;
        try {
            result = work();
        } catch (const std::exception& e) {
            // Has to run inside the handler, the only place where the exception is still current.
            app::log_current_exception();
            result = std::unexpected(app::command_error(e.what()));
        }
        reply(std::move(result));
    });
}

void ai_list_models(core::Core& core, const app::Args& args, app::Reply reply) {
    // The arguments are copied out before the work is posted, because `args` is only a reference
    // and the lane may run later. `core` is captured by reference and must outlive the posted
    // work.
    std::string provider = args.text("provider");
    std::optional<std::string> base_url = args.opt_text("baseUrl");
    answer_on_call_lane(std::move(reply), [&core, provider = std::move(provider), base_url = std::move(base_url)]()
                                               -> app::CommandResult {
        auto target = resolve_ai_target(core, provider, base_url, "-");
        if (!target) return std::unexpected(target.error());
        auto models = list_provider_models(*target, target->provider.local ? k_local_list_timeout : k_list_timeout);
        if (!models) return std::unexpected(models.error());
        return model_info_to_json(*models);
    });
}

void ai_probe_local(core::Core&, const app::Args&, app::Reply reply) {
    answer_on_call_lane(std::move(reply), []() -> app::CommandResult {
        std::vector<AiTarget> targets;
        for (const ProviderInfo& entry : provider_catalogue())
            if (entry.local) targets.push_back(make_ai_target(entry, std::nullopt, std::nullopt, ""));
        return local_servers_json(probe_local_targets(targets, k_probe_timeout));
    });
}

}  // namespace orvel::ai
