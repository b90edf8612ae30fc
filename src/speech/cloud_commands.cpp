/*
 * Command handlers for cloud speech: they read their fields from the arguments, call on the
 * provider table, the key store, the clip cache and the services, and shape the result as JSON, a
 * plain value or MP3 bytes. Synthesis takes the longest path: the request's digest is looked up in
 * the cache folder, and only a miss goes out to the service, whose clip is stored before a prune
 * is started. Failures leave either as a thrown app::ReplyText or as an unexpected value.
 */
#include <array>

#include <nlohmann/json.hpp>

#include "ai/key_store.h"
#include "app/args.h"
#include "app/i18n.h"
#include "speech/cloud_cache.h"
#include "speech/cloud_providers.h"
#include "speech/cloud_requests.h"
#include "speech/commands.h"
#include "speech/folders.h"
#include "util/unicode.h"

namespace orvel::speech {

using nlohmann::ordered_json;

namespace {

// These are the same seven names that read_cloud_request reads one by one; a new field belongs in
// both places.
constexpr std::array<std::string_view, 7> k_request_fields = {"provider", "voice", "text", "rate",
                                                              "lang",     "region", "model"};

CloudRequest read_cloud_request(const app::Args& args) {
    const nlohmann::json input = args.record("req", "CloudRequest", k_request_fields);
    app::Args fields(args.command(), input);
    CloudRequest r;
    r.provider = fields.text("provider");
    r.voice = fields.text("voice");
    r.text = fields.text("text");
    // Narrowed to float because the cache key and the outgoing rates are worked out in single
    // precision: 1.2 counts as 120 hundredths in the key.
    r.rate = static_cast<float>(fields.opt_number("rate").value_or(1.0));
    r.lang = fields.opt_text("lang");
    r.region = fields.opt_text("region");
    r.model = fields.opt_text("model");
    return r;
}

app::CommandResult mp3_answer(const std::string& bytes) {
    return app::raw_bytes_answer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "audio/mpeg");
}

}  // namespace

app::CommandResult audio_cloud_providers(core::Core&, const app::Args&) {
    ordered_json out = ordered_json::array();
    for (const auto& p : cloud_tts_providers()) out.push_back(cloud_provider_json(p));
    return out;
}

app::CommandResult audio_cloud_status(core::Core& core, const app::Args&) {
    ordered_json out = ordered_json::array();
    for (const auto& p : cloud_tts_providers()) {
        const auto key = ai::load_provider_key(core, cloud_key_name(p.id));
        // Only the presence of a key is told, not the key. Without one, the test of key in front
        // keeps the empty optional from being read, and "secure" is false.
        out.push_back({{"id", p.id}, {"hasKey", key.has_value()}, {"secure", key && key->secure}});
    }
    return out;
}

app::CommandResult audio_cloud_set_key(core::Core& core, const app::Args& args) {
    const std::string provider = args.text("provider");
    const auto key = args.opt_text("key");
    if (!find_cloud_provider(provider)) throw app::ReplyText(app::translate("tts.err.provider"));
    // A missing key and a blank one both end as an empty view, which means clearing the stored key
    // below.
    const std::string_view trimmed = key ? util::trim_ws(*key) : std::string_view();
    if (!trimmed.empty()) {
        auto secure = ai::store_provider_key(core, cloud_key_name(provider), trimmed);
        if (!secure) throw app::ReplyText(secure.error());
        return *secure;
    }
    if (auto w = ai::write_ai_kv(core, ai::provider_row_key(cloud_key_name(provider)), std::nullopt); !w)
        throw app::ReplyText(w.error());
    return false;
}

app::CommandResult audio_cloud_cache_info(core::Core& core, const app::Args&) {
    const CacheInfo info = cloud_cache_info(cloud_cache_dir(core));
    return ordered_json{{"files", info.files}, {"bytes", info.bytes}};
}

app::CommandResult audio_cloud_cache_clear(core::Core& core, const app::Args&) {
    if (auto err = clear_cloud_cache(cloud_cache_dir(core))) return std::unexpected(*err);
    return nullptr;
}

app::CommandResult audio_cloud_voices(core::Core& core, const app::Args& args) {
    const std::string provider = args.text("provider");
    auto voices = list_cloud_voices(core, provider, args.opt_text("region"));
    if (!voices) throw app::ReplyText(voices.error());
    ordered_json out = ordered_json::array();
    for (const auto& v : *voices) out.push_back(cloud_voice_json(v));
    return out;
}

app::CommandResult audio_cloud_synthesize(core::Core& core, const app::Args& args) {
    const CloudRequest req = read_cloud_request(args);
    // Blank text is answered with an empty clip before the cache, the key store or the network is
    // touched.
    if (util::trim_ws(req.text).empty()) return mp3_answer({});
    const auto dir = cloud_cache_dir(core);
    const std::string key = cloud_cache_key(req);
    // The cache is asked before the provider's key is loaded, so a stored clip plays even with no
    // key set.
    if (auto hit = read_cached_clip(dir, key)) return mp3_answer(*hit);
    auto audio = fetch_cloud_speech(core, req);
    if (!audio) return std::unexpected(audio.error());
    // An empty answer is not stored; otherwise the cache would keep answering silence for this
    // request.
    if (audio->empty()) return mp3_answer({});
    store_cached_clip(dir, key, *audio);
    // Started after the store so that the new clip counts towards the total; the answer does not
    // wait for it.
    start_cloud_cache_prune(dir);
    return mp3_answer(*audio);
}

}  // namespace orvel::speech
