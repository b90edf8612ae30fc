/*
 * Gives tests a working speech engine without a full-sized voice. SetUp copies the cached runtime
 * libraries into the test core's data folder, names the program that hosts the engines and writes
 * the voices; say() then synthesizes with them. Loaded engines belong to the process and not to
 * the TestCore, so TearDown unloads them before the next test starts.
 */
#pragma once
// A data folder with the speech runtime and three catalogue voices installed, all speaking
// the tiny test model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <expected>
#include <filesystem>

#include "core/core.h"
#include "speech/engine.h"
#include "speech/engine_worker.h"
#include "speech/folders.h"
#include "support/test_support.h"
#include "support/tiny_voice.h"

namespace orvel::test {

namespace fs = std::filesystem;

// The program's own file hosts the engines; the tests run beside it.
inline std::string worker_program() {
    std::string p = test::program_path();
    if (p.empty()) {
        char buf[4096];
        // readlink() adds no terminating NUL, so the string is built from the returned length. On
        // failure the path stays empty, which SetUp reports.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) p = (fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() / "orvel-reader").string();
    }
    return p;
}

constexpr const char* k_hfc = "piper-en-hfc";           // 1 speaker
constexpr const char* k_kss = "mimic3-ko-kss";          // 1 speaker
constexpr const char* k_libritts = "piper-en-libritts";  // 904 speakers

class SpeechEngine : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path cache = test::speech_runtime_cache();
        for (const char* lib : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"})
            ASSERT_TRUE(fs::exists(cache / lib)) << "the speech runtime is missing from " << cache
                                                 << "; scripts/install-deps puts it there";
        const std::string program = worker_program();
        ASSERT_TRUE(!program.empty() && fs::exists(program)) << "no orvel-reader beside the tests: " << program;
        orvel::speech::set_speech_worker_program(program);
        fs::create_directories(runtime());
        for (const char* lib : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"})
            fs::copy_file(cache / lib, runtime() / lib);
        for (const char* v : {k_hfc, k_kss}) install(v);
        // The same tiny model, but with 904 speakers, so that speaker ids above 0 can be told
        // apart.
        install(k_libritts, test::tiny_vits_model({.speakers = 904}));
    }
    void TearDown() override { orvel::speech::unload_all_engines(); }

    fs::path runtime() const { return orvel::speech::runtime_dir(*tc.core); }
    // May be called again for an installed voice: tests replace a model this way before the voice
    // is first loaded.
    void install(const char* voice, const std::string& model = test::tiny_vits_model()) {
        test::write_tiny_voice(orvel::speech::voice_dir(*tc.core, voice), model);
    }
    std::expected<orvel::speech::SynthesizedAudio, std::string> say(const char* voice, std::string_view text, int sid = 0,
                                                             float speed = 1.0f) {
        // std::nullopt stands where a language such as "ko" would go.
        return orvel::speech::tts_synthesize(*tc.core, voice, text, sid, speed, std::nullopt, 6);
    }

    test::TestCore tc;
};

}  // namespace orvel::test
