/*
 * Keeps speech engines loaded in worker processes and runs synthesis requests on them. A request
 * is first checked against the voice catalogue and clamped into range, then engine_for takes the
 * cached engine or loads one from the installed model files, and the worker is asked for samples
 * or a finished WAV. One mutex guards the cache and is held through loading and synthesis, so
 * unloading and listing voices wait for a running request. The entry in use is kept last in the
 * cache, which both eviction and the removal of a dead worker rely on.
 */
#include "speech/engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "speech/engine_hooks.h"
#include "speech/engine_worker.h"
#include "speech/folders.h"
#include "speech/voices.h"
#include "util/failure.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

struct LoadedEngine {
    std::string voice_id;
    std::unique_ptr<SpeechWorker> worker;
    std::uint32_t sample_rate = 0;
};

// Never destroyed: at exit the workers end with the program's end of their sockets.
struct EngineCache {
    std::mutex mutex;
    std::vector<LoadedEngine> entries;  // least recently used first
};

EngineCache& ENGINE_CACHE() {
    static auto* cache = new EngineCache;
    return *cache;
}

std::expected<std::string, std::string> require_model_file(const fs::path& dir, std::string_view name) {
    const fs::path p = dir / name;
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::unexpected("missing model file " + std::string(name));
    return p.string();
}

// Collects what the worker needs to load one voice: the runtime's libraries, the thread count and
// the model paths. The worker picks paths by position, so their order here has to match
// fill_config.
std::expected<EngineLoad, std::string> engine_load(const core::Core& core, const ModelFiles& files) {
    EngineLoad load;
    const fs::path runtime = runtime_dir(core);
    std::error_code ec;
    const fs::path library = runtime / k_runtime_library;
    (void)fs::status(library, ec);
    if (ec) return std::unexpected(std::string("TTS runtime is not installed"));
    if (fs::exists(runtime / k_onnxruntime_library, ec)) load.preload.push_back((runtime / k_onnxruntime_library).string());
    load.library = library.string();
    load.threads = engine_thread_count();
    if (const auto* v = std::get_if<VitsFiles>(&files)) {
        // The worker insists on three paths for this kind, so a voice without a data directory
        // sends an empty string in third place.
        load.paths = {v->model.string(), v->tokens.string(), v->data_dir ? v->data_dir->string() : std::string()};
        return load;
    }
    load.supertonic = true;
    const fs::path& dir = std::get<SupertonicFiles>(files).dir;
    for (std::string_view name : {"duration_predictor.int8.onnx", "text_encoder.int8.onnx", "vector_estimator.int8.onnx",
                                  "vocoder.int8.onnx", "tts.json", "unicode_indexer.bin", "voice.bin"}) {
        auto p = require_model_file(dir, name);
        if (!p) return std::unexpected(p.error());
        load.paths.push_back(std::move(*p));
    }
    return load;
}

// Under the cache lock: the voice's engine, loaded on a miss after evicting down to one entry.
std::expected<LoadedEngine*, std::string> engine_for(EngineCache& cache, const core::Core& core,
                                                     std::string_view voice) {
    auto& e = cache.entries;
    if (auto it = std::find_if(e.begin(), e.end(), [&](const auto& x) { return x.voice_id == voice; }); it != e.end()) {
        // Moves the hit to the back and shifts those after it forward: with [A, B], asking for A
        // gives [B, A].
        std::rotate(it, it + 1, e.end());
        return &e.back();
    }
    // Both checks come before the eviction, so asking for a voice that is absent leaves the loaded
    // engines alone. A failure further down has already cost the older one.
    if (!voice_installed(core, voice)) return std::unexpected(std::string("voice not installed"));
    auto files = find_model_files(voice_dir(core, voice), voice);
    if (!files) return std::unexpected(files.error());
    while (e.size() > 1) e.erase(e.begin());
    static std::once_flag throttling;
    std::call_once(throttling, opt_out_power_throttling);
    auto load = engine_load(core, *files);
    if (!load) return std::unexpected(load.error());
    std::int32_t rate = 0;
    auto worker = SpeechWorker::start(*load, rate);
    if (!worker) return std::unexpected(worker.error());
    // The worker reports its raw rate; anything up to 8000, zero and negatives included, is stored
    // as 8000. The worker applies the same floor to its WAV headers.
    e.push_back({std::string(voice), std::move(*worker), rate <= 8000 ? 8000u : static_cast<std::uint32_t>(rate)});
    return &e.back();
}

}  // namespace

std::int32_t engine_thread_count() {
    // One processor is left free from three upward: 2 gives 2, 3 gives 2, 4 gives 3, and 8 gives
    // 7, cut to 4. A count of zero means unknown.
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 2;
    const unsigned t = n >= 3 ? n - 1 : n;
    return static_cast<std::int32_t>(std::clamp(t, 1u, 4u));
}

std::string generation_options(const VoiceEntry& voice, const std::optional<std::string>& lang) {
    if (!voice.multilingual) return "{}";
    // For a voice listing en and ko, asking for ko gives ko, while fr or no language gives en.
    const bool known = lang && std::find(voice.langs.begin(), voice.langs.end(), *lang) != voice.langs.end();
    return nlohmann::json{{"lang", known ? *lang : std::string("en")}}.dump();
}

namespace {

// The request for the voice (its speaker clamped, its options chosen), then `run` with the
// voice's loaded engine under the cache lock.
template <class Run>
auto synthesize_with(const core::Core& core, std::string_view voice, std::string_view text, std::int32_t sid,
                     float speed, const std::optional<std::string>& lang, std::int32_t steps, Run run)
    -> decltype(run(std::declval<LoadedEngine&>(), std::declval<const GenerateRequest&>(), std::declval<bool&>())) {
    const VoiceEntry* entry = nullptr;
    try {
        entry = &voice_catalog_entry(voice);
    } catch (const Failure& f) {
        return std::unexpected(std::string(f.what()));
    }
    // Speaker numbers start at zero: with 5 speakers, sid 9 becomes 4, and a negative sid becomes
    // 0.
    const std::int32_t largest = entry->speakers == 0 ? 0 : static_cast<std::int32_t>(entry->speakers - 1);

    GenerateRequest q;
    q.text.assign(text);
    // The worker hands the text over as a C string, which would end at the first NUL and drop the
    // rest.
    std::replace(q.text.begin(), q.text.end(), '\0', ' ');
    q.sid = std::clamp(sid, 0, largest);
    q.speed = std::clamp(speed, 0.3f, 3.0f);
    q.steps = steps;
    q.extra = generation_options(*entry, lang);

    auto& cache = ENGINE_CACHE();
    // Held until run is done, because the engine pointer refers into the cache and an unload
    // meanwhile would destroy it.
    std::lock_guard lock(cache.mutex);
    auto engine = engine_for(cache, core, voice);
    if (!engine) return std::unexpected(engine.error());
    // engine_for leaves the used entry last, so if run reports a death, the entry to remove is the
    // back one.
    bool died = false;
    auto result = run(**engine, q, died);
    // A worker that ended cannot serve the next request; the next one loads the voice anew.
    if (died) cache.entries.pop_back();
    return result;
}

}  // namespace

std::expected<SynthesizedAudio, std::string> tts_synthesize(const core::Core& core, std::string_view voice,
                                                            std::string_view text, std::int32_t sid, float speed,
                                                            const std::optional<std::string>& lang,
                                                            std::int32_t steps) {
    return synthesize_with(core, voice, text, sid, speed, lang, steps,
                           [](LoadedEngine& e, const GenerateRequest& q,
                              bool& died) -> std::expected<SynthesizedAudio, std::string> {
                               auto samples = e.worker->generate(q, died);
                               if (!samples) return std::unexpected(samples.error());
                               return SynthesizedAudio{std::move(*samples), e.sample_rate};
                           });
}

std::expected<std::vector<std::uint8_t>, std::string> tts_synthesize_wav(const core::Core& core, std::string_view voice,
                                                                         std::string_view text, std::int32_t sid,
                                                                         float speed,
                                                                         const std::optional<std::string>& lang,
                                                                         std::int32_t steps) {
    return synthesize_with(core, voice, text, sid, speed, lang, steps,
                           [](LoadedEngine& e, const GenerateRequest& q, bool& died) {
                               return e.worker->generate_wav(q, died);
                           });
}

void unload_voice_engine(std::string_view voice_id) {
    auto& cache = ENGINE_CACHE();
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.entries, [&](const LoadedEngine& e) { return e.voice_id == voice_id; });
}

void unload_all_engines() {
    auto& cache = ENGINE_CACHE();
    std::lock_guard lock(cache.mutex);
    auto taken = std::move(cache.entries);
    cache.entries.clear();
    // The entries are released one by one from the front; the lock is still held, so no request
    // can start a new engine meanwhile.
    for (auto& e : taken) e.worker.reset();
}

std::vector<std::string> loaded_voice_ids() {
    auto& cache = ENGINE_CACHE();
    std::lock_guard lock(cache.mutex);
    std::vector<std::string> ids;
    for (const auto& e : cache.entries) ids.push_back(e.voice_id);
    return ids;
}

void opt_out_power_throttling() {}

std::optional<std::string> check_voice_model_files(const fs::path& folder, std::string_view voice_id) {
    // A Supertonic folder passes on tts.json alone; its other model files are first checked when
    // the engine loads.
    auto files = find_model_files(folder, voice_id);
    if (!files) return files.error();
    return std::nullopt;
}

}  // namespace orvel::speech
