// Local speech with the tiny test voice on the real runtime: loading a voice (worker start,
// libraries and model), and a 50-character synthesis on a loaded voice measured against the
// runtime's own generation of the same text in this process, taking turns with it. Prints one
// result per line.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/tiny_voice.h"
#include "bench_support.h"
#include "speech/engine.h"
#include "speech/engine_runtime.h"
#include "speech/engine_worker.h"
#include "speech/folders.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

constexpr const char* k_voice = "piper-en-hfc";
// The trailing space belongs to the count, and the printed labels and the comparison rest on this
// length.
const std::string k_text = "the quick brown fox jumps over the lazy dog again ";  // 50 characters

// Takes its own copy, which percentile may then consume, so the caller's vector stays as it was.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The runtime itself in this process, with no worker, queue or WAV around it: the anchor.
class OwnRuntime {
public:
    // Does all the loading up front, so that generate, the part that is timed, holds nothing but
    // the synthesis and the freeing of its result.
    OwnRuntime(const fs::path& runtime, const fs::path& model, const fs::path& tokens)
        : model_(model.string()), tokens_(tokens.string()) {
        // The ONNX runtime goes in before the speech library that builds on it. RTLD_NOW resolves
        // every function at load time, so a missing one shows up here as a null handle and not in
        // the middle of a timed call.
        void* ort = dlopen((runtime / "libonnxruntime.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        void* lib = dlopen((runtime / "libsherpa-onnx-c-api.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!ort || !lib) fail("could not load the runtime");
        auto create = reinterpret_cast<const SherpaOnnxOfflineTts* (*)(const SherpaOnnxOfflineTtsConfig*)>(
            dlsym(lib, "SherpaOnnxCreateOfflineTts"));
        generate_ = reinterpret_cast<Generate>(dlsym(lib, "SherpaOnnxOfflineTtsGenerateWithConfig"));
        free_audio_ = reinterpret_cast<void (*)(const SherpaOnnxGeneratedAudio*)>(
            dlsym(lib, "SherpaOnnxDestroyOfflineTtsGeneratedAudio"));
        destroy_ = reinterpret_cast<void (*)(const SherpaOnnxOfflineTts*)>(dlsym(lib, "SherpaOnnxDestroyOfflineTts"));
        SherpaOnnxOfflineTtsConfig c;
        // The runtime takes a plain C struct, so clearing it first gives every field not set below
        // a defined zero or null.
        std::memset(&c, 0, sizeof c);
        c.model.vits = {model_.c_str(), "", tokens_.c_str(), "", 0.667f, 0.8f, 1.0f, ""};
        // The thread count comes from the program's own speech code, so a change there carries
        // over to the anchor.
        c.model.num_threads = speech::engine_thread_count();
        c.model.provider = "cpu";
        c.rule_fsts = c.rule_fars = "";
        c.max_num_sentences = 1;
        c.silence_scale = 0.2f;
        tts_ = create(&c);
        if (!tts_) fail("the runtime refused the voice");
        // The generation settings are filled in once and kept as a member, and each generate call
        // passes their address.
        std::memset(&g_, 0, sizeof g_);
        g_.silence_scale = 0.2f;
        g_.speed = 1.0f;
        g_.num_steps = 6;
        g_.reference_text = "";
        g_.extra = "{}";
    }
    // Frees the voice but leaves both libraries loaded until the process ends. The object owns
    // tts_ alone and must not be copied, or two destructors would free the same voice.
    ~OwnRuntime() { destroy_(tts_); }
    // The audio is freed at once without a look at the samples, so repeated calls do not pile up
    // memory. The freeing is part of the measured time.
    void generate(const std::string& text) { free_audio_(generate_(tts_, text.c_str(), &g_, nullptr, nullptr)); }

private:
    using Generate = const SherpaOnnxGeneratedAudio* (*)(const SherpaOnnxOfflineTts*, const char*,
                                                         const SherpaOnnxGenerationConfig*, void*, void*);
    // The constructor hands the runtime pointers into these strings, so they are members and not
    // temporaries.
    std::string model_, tokens_;
    Generate generate_ = nullptr;
    void (*free_audio_)(const SherpaOnnxGeneratedAudio*) = nullptr;
    void (*destroy_)(const SherpaOnnxOfflineTts*) = nullptr;
    const SherpaOnnxOfflineTts* tts_ = nullptr;
    SherpaOnnxGenerationConfig g_;
};

}  // namespace

int main() {
    char self[4096];
    // readlink adds no closing zero and returns the length, or -1 on failure, which is why the
    // string below is built from n.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("cannot find the benchmark's own file");
    const fs::path program = fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "orvel-reader";
    if (!fs::exists(program)) fail("orvel-reader is not built beside the benchmark: " + program.string());
    speech::set_speech_worker_program(program.string());
    const fs::path cache = test::speech_runtime_cache();
    if (!fs::exists(cache / "libsherpa-onnx-c-api.so")) fail("the speech runtime is missing from " + cache.string());

    BenchLibrary lib("speech");
    const fs::path runtime = speech::runtime_dir(lib.core);
    fs::create_directories(runtime);
    // copy_file throws when the target already exists, so this counts on a library folder without
    // a runtime in it.
    for (const char* f : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) fs::copy_file(cache / f, runtime / f);
    const fs::path voice = speech::voice_dir(lib.core, k_voice);
    test::write_tiny_voice(voice, test::tiny_vits_model());

    std::vector<double> loads;
    for (int i = 0; i < 20; ++i) {
        // Unloading happens outside the timed part, so each of the 20 runs starts without a loaded
        // voice and pays for the whole load again.
        speech::unload_all_engines();
        loads.push_back(time_ms([&] {
            if (!speech::tts_synthesize(lib.core, k_voice, "a", 0, 1.0f, std::nullopt, 6)) fail("synthesis failed");
        }));
    }
    fmt::print("speech_engine load voice (worker, libraries, model, one token): {:.1f} ms median of 20\n", median(loads));

    // The command, the worker's WAV without the command, and the runtime in this process take
    // turns call by call, so a load on the machine weighs on all three alike.
    const nlohmann::json args = {{"voice", k_voice}, {"text", k_text}, {"sid", 0}, {"speed", 1.0}};
    // Created only after the load measurements and outside any timing, so the rounds below compare
    // generation alone. The two paths must match what write_tiny_voice put into the voice folder.
    OwnRuntime own_runtime(runtime, voice / "tiny" / "tiny.onnx", voice / "tiny" / "tokens.txt");
    constexpr int k_rounds = 9, k_calls = 40;
    std::vector<double> hits, directs, owns, ratios;
    for (int round = 0; round < k_rounds; ++round) {
        std::vector<double> hit, own, direct;
        for (int call = 0; call < k_calls; ++call) {
            hit.push_back(time_ms([&] {
                if (auto r = app::call_command(lib.core, "audio_synthesize", args); !r) fail(r.error());
            }));
            own.push_back(time_ms([&] { own_runtime.generate(k_text); }));
            direct.push_back(time_ms([&] {
                if (!speech::tts_synthesize_wav(lib.core, k_voice, k_text, 0, 1.0f, std::nullopt, 6)) fail("synthesis failed");
            }));
        }
        // Each round is first reduced to the median of its 40 calls, so a single slow call hardly
        // moves the figures taken over the 9 rounds.
        hits.push_back(median(hit));
        owns.push_back(median(own));
        directs.push_back(median(direct));
        // The ratio is taken within the round, so a slow spell drops out: 6 ms over 5 ms and 12 ms
        // over 10 ms both give 1.20.
        ratios.push_back(hits.back() / owns.back());
    }
    const double hit = median(hits), own = median(owns);
    fmt::print("speech_engine audio_synthesize 50 characters on a loaded voice: {:.3f} ms median of {} rounds of {}\n",
               hit, k_rounds, k_calls);
    fmt::print("speech_engine the worker's WAV for the same text, without the command: {:.3f} ms\n", median(directs));
    fmt::print("speech_engine runtime's own generation of the same text (anchor, same rounds): {:.3f} ms\n", own);
    fmt::print("speech_engine audio_synthesize / runtime's own time: {:.2f} (median of the rounds' ratios; {:.2f} to {:.2f})\n",
               median(ratios), *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
    // This subtracts the two overall medians, while the line above takes the median of the ratios,
    // so one cannot be worked out exactly from the other. With 5.4 ms and 5.0 ms it prints 0.400.
    fmt::print("speech_engine overhead above the runtime (worker, queue, WAV): {:.3f} ms\n", hit - own);
    return 0;
}
