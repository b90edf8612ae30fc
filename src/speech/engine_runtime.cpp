/*
 * Runs the speech runtime inside a worker process that answers one socket. serve expects a Load
 * message first, opens the libraries, resolves their entry points and creates the engine, then
 * answers Generate messages one at a time until the socket closes, a send fails or another kind of
 * message arrives. Engine owns the result of the load, including the strings that the runtime's
 * configuration points into. A failed load is answered and ends the worker, while a failed
 * synthesis is answered and leaves it serving.
 */
#include "speech/engine_runtime.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "speech/engine_wire.h"
#include "speech/wav.h"

namespace orvel::speech {

namespace {

using CreateFn = const SherpaOnnxOfflineTts* (*)(const SherpaOnnxOfflineTtsConfig*);
using DestroyFn = void (*)(const SherpaOnnxOfflineTts*);
using SampleRateFn = std::int32_t (*)(const SherpaOnnxOfflineTts*);
using ProgressFn = std::int32_t (*)(const float*, std::int32_t, float, void*);
using GenerateFn = const SherpaOnnxGeneratedAudio* (*)(const SherpaOnnxOfflineTts*, const char*,
                                                       const SherpaOnnxGenerationConfig*, ProgressFn, void*);
using FreeAudioFn = void (*)(const SherpaOnnxGeneratedAudio*);

struct Engine {
    std::vector<void*> preloaded;
    void* library = nullptr;
    DestroyFn destroy = nullptr;
    GenerateFn generate = nullptr;
    FreeAudioFn free_audio = nullptr;
    // Backs the raw pointers fill_config stores, so it must not change between filling the record
    // and create.
    std::vector<std::string> strings;
    const SherpaOnnxOfflineTts* engine = nullptr;
    std::int32_t sample_rate = 0;  // as the program stores it

    // The libraries stay mapped until the process ends: the runtime registers exit handlers
    // and thread-local destructors that would otherwise jump into unmapped code at exit.
    ~Engine() {
        // destroy is resolved before engine is created, so it is set whenever engine is.
        if (engine) destroy(engine);
    }
};

bool reply_error(int fd, std::string_view text) {
    return wire::send_message(fd, wire::Writer(wire::Error).str(text).bytes());
}

// Local binding keeps the runtime's own symbols out of the program's; its dependencies are
// found beside it through its own run path.
void* load_library(const std::string& path, std::string& error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // The loader's detail goes to stderr; the program is told only which path failed.
        const char* why = dlerror();
        std::fprintf(stderr, "speech worker: %s\n", why ? why : "unknown loader error");
        error = "load " + path;
    }
    return h;
}

template <class Fn>
bool resolve(void* library, const char* name, Fn& fn, std::string& error) {
    // Clears an earlier loader error, so that the text read after a failed lookup belongs to this
    // one.
    dlerror();
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (fn) return true;
    const char* why = dlerror();
    error = why ? why : std::string("missing entry point ") + name;
    return false;
}

// The record for the runtime: `strings` holds "", "cpu" and then the model's paths.
void fill_config(SherpaOnnxOfflineTtsConfig& c, const std::vector<std::string>& strings, bool vits,
                 std::int32_t threads) {
    const char* empty = strings[0].c_str();
    // Skips the two fixed strings: path(0) is strings[2], so path(6) needs nine strings, which
    // load has checked.
    const auto path = [&](std::size_t i) { return strings[2 + i].c_str(); };
    std::memset(&c, 0, sizeof c);
    if (vits) {
        c.model.vits.model = path(0);
        c.model.vits.lexicon = empty;
        c.model.vits.tokens = path(1);
        c.model.vits.data_dir = path(2);
        c.model.vits.noise_scale = 0.667f;
        c.model.vits.noise_scale_w = 0.8f;
        c.model.vits.length_scale = 1.0f;
        c.model.vits.dict_dir = empty;
    } else {
        auto& s = c.model.supertonic;
        s.duration_predictor = path(0);
        s.text_encoder = path(1);
        s.vector_estimator = path(2);
        s.vocoder = path(3);
        s.tts_json = path(4);
        s.unicode_indexer = path(5);
        s.voice_style = path(6);
    }
    c.model.num_threads = threads;
    c.model.debug = 0;
    c.model.provider = strings[1].c_str();
    c.rule_fsts = empty;
    c.max_num_sentences = 1;
    c.rule_fars = empty;
    c.silence_scale = 0.2f;
}

// Fills the engine from a load request; an empty text on success.
std::string load(Engine& e, wire::Reader& r, std::int32_t& sample_rate) {
    std::string error;
    const std::uint32_t n_pre = r.u32();
    // Preloaded libraries are opened before the runtime. The limits of 8 here and 16 below bound
    // the loops whatever count the message gives.
    for (std::uint32_t i = 0; r.ok() && i < n_pre && i < 8; ++i) {
        void* h = load_library(r.str(), error);
        if (!h) return error;
        e.preloaded.push_back(h);
    }
    const std::string library = r.str();
    const std::uint32_t kind = r.u32();
    const std::int32_t threads = r.i32();
    const std::uint32_t n_paths = r.u32();
    e.strings = {"", "cpu"};
    for (std::uint32_t i = 0; r.ok() && i < n_paths && i < 16; ++i) e.strings.push_back(r.str());
    const bool vits = kind == 0;
    // Two fixed strings plus three paths make 5 for kind 0; plus seven paths they make 9 for any
    // other kind. A truncated message is refused here too, before the runtime library is opened.
    if (!r.ok() || e.strings.size() != (vits ? 5u : 9u)) return "could not load the voice model";

    if (!(e.library = load_library(library, error))) return error;
    CreateFn create = nullptr;
    SampleRateFn rate_of = nullptr;
    if (!resolve(e.library, "SherpaOnnxCreateOfflineTts", create, error) ||
        !resolve(e.library, "SherpaOnnxDestroyOfflineTts", e.destroy, error) ||
        !resolve(e.library, "SherpaOnnxOfflineTtsSampleRate", rate_of, error) ||
        !resolve(e.library, "SherpaOnnxOfflineTtsGenerateWithConfig", e.generate, error) ||
        !resolve(e.library, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", e.free_audio, error))
        return error;

    SherpaOnnxOfflineTtsConfig c;
    fill_config(c, e.strings, vits, threads);
    e.engine = create(&c);
    if (!e.engine) return "could not load the voice model";
    sample_rate = rate_of(e.engine);
    // The floor matches the program's own, so WAV headers agree with the rate it stores;
    // sample_rate goes back unraised.
    e.sample_rate = sample_rate <= 8000 ? 8000 : sample_rate;
    return {};
}

bool generate(Engine& e, int fd, wire::Reader& r) {
    const std::string text = r.str();
    SherpaOnnxGenerationConfig g;
    std::memset(&g, 0, sizeof g);
    g.silence_scale = 0.2f;
    g.sid = r.i32();
    g.speed = r.f32();
    g.num_steps = r.i32();
    const std::string extra = r.str();
    const auto format = static_cast<wire::Samples>(r.u32());
    // Checked once after all the reads, so a message cut short anywhere is refused before the
    // runtime runs.
    if (!r.ok()) return reply_error(fd, "synthesis failed");
    g.reference_text = "";
    g.extra = extra.c_str();
    const SherpaOnnxGeneratedAudio* audio = e.generate(e.engine, text.c_str(), &g, nullptr, nullptr);
    if (!audio) return reply_error(fd, "synthesis failed");
    // A null buffer or a count of zero or less becomes an empty result, which is still answered as
    // Ok.
    const std::uint32_t n = audio->samples && audio->n > 0 ? static_cast<std::uint32_t>(audio->n) : 0;
    const std::span<const float> samples(audio->samples, n);
    bool sent = false;
    if (format == wire::Samples::Wav) {
        // The operation byte, then the image the player gets, written in place.
        std::string msg(1 + k_wav_header + std::size_t{n} * 2, '\0');
        msg[0] = static_cast<char>(wire::Ok);
        // The samples must be written into the message before free_audio releases them; 1000
        // samples take 2000 bytes after the operation byte and the header.
        write_wav(reinterpret_cast<std::uint8_t*>(msg.data() + 1), samples, static_cast<std::uint32_t>(e.sample_rate));
        e.free_audio(audio);
        sent = wire::send_message(fd, msg);
    } else {
        wire::Writer w(wire::Ok);
        w.u32(n).raw(samples.data(), samples.size_bytes());
        e.free_audio(audio);
        sent = wire::send_message(fd, w.bytes());
    }
    return sent;
}

}  // namespace

namespace {

int serve(int fd) {
    auto first = wire::receive_message(fd);
    if (!first) return 0;
    wire::Reader r(*first);
    if (r.op() != wire::Load) return 1;
    // Lives in this function so that returning destroys the engine; the _exit that follows in
    // run_speech_worker would not.
    Engine engine;
    std::int32_t rate = 0;
    const std::string error = load(engine, r, rate);
    if (!error.empty()) {
        reply_error(fd, error);
        return 0;
    }
    if (!wire::send_message(fd, wire::Writer(wire::Ok).i32(rate).bytes())) return 0;
    while (auto msg = wire::receive_message(fd)) {
        wire::Reader g(*msg);
        // generate is false only when the reply could not be sent, which ends the worker.
        if (g.op() != wire::Generate || !generate(engine, fd, g)) break;
    }
    return 0;
}

}  // namespace

// With SIGPIPE ignored, writing to a closed socket fails with an error instead of killing the
// process, so serve can return and release the engine.
int run_speech_worker(int fd) {
    // The worker ends when the program closes its end of the socket, or itself ends.
    signal(SIGPIPE, SIG_IGN);
    const int code = serve(fd);
    // The engine is released; the runtime's exit handlers have nothing left to do, and ending
    // here keeps them (and the program's own static destructors) from running at all.
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace orvel::speech
