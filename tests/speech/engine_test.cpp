/*
 * Exercises speech synthesis end to end, from the audio_synthesize command down to the worker
 * processes that run the models, plus the search for model files and the options passed to the
 * runtime. The tiny test model speaks a fixed 1600 samples per token at speed 1, and the runtime
 * adds one token to the text's characters, so expected lengths can be worked out by hand. Tests
 * that load engines use the SpeechEngine fixture. The others need only a bare TestCore, a
 * temporary folder or the voice catalogue.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "core/core.h"
#include "speech/engine.h"
#include "speech/engine_worker.h"
#include "speech/folders.h"
#include "speech/voices.h"
#include "speech/wav.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/tiny_voice.h"
#include "speech/engine_fixture.h"

using orvel::test::SpeechEngine;
using orvel::test::k_hfc;
using orvel::test::k_kss;
using orvel::test::k_libritts;

using namespace orvel;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::size_t samples_of(const std::expected<speech::SynthesizedAudio, std::string>& a) {
    // A failed synthesis is reported here and counts as 0 samples, so the caller's comparison can
    // go on without reading a missing value.
    EXPECT_TRUE(a) << a.error();
    return a ? a->samples.size() : 0;
}

// The speech workers this process started.
std::vector<pid_t> worker_pids() {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The line reads "pid (name) state ppid ...". The name may itself hold spaces or
        // parentheses, so parsing starts after the last ')'. A process that ended since the
        // listing leaves the line empty and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Zombies have already ended and don't count. Every other child does, whatever program it
        // runs, so the counts below hold only while the tests start no other children.
        if (ppid == getpid() && state != 'Z') pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace

// "hello world" is 11 characters and one added token, so 12 x 1600 = 19200 samples at speed 1.
// Speed 5 gives 6400 = 19200 / 3 and speed 0.1 gives 64000 = 19200 / 0.3, which puts the limits at
// 0.3 and 3.
TEST_F(SpeechEngine, SpeaksTokensAtTheModelsRateAndClampsTheSpeed) {
    struct Case {
        float speed;
        std::size_t samples;
    };
    // 0.1 s per token at 16 kHz, stretched by 1 / speed.
    const Case cases[] = {{1.0f, 19200}, {2.0f, 9600}, {0.5f, 38400}, {5.0f, 6400}, {0.1f, 64000}};
    for (const auto& c : cases) {
        auto a = say(k_hfc, "hello world", 0, c.speed);
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->sample_rate, 16000u);
        // Two samples of slack leave room for rounding in the stretched length.
        EXPECT_NEAR(static_cast<double>(a->samples.size()), static_cast<double>(c.samples), 2.0) << c.speed;
    }
}

TEST_F(SpeechEngine, ClampsTheSpeakerToTheVoicesSpeakers) {
    // The model's pitch follows the speaker id, so equal audio means the same speaker.
    const auto hfc0 = say(k_hfc, "abc", 0), hfc3 = say(k_hfc, "abc", 3);
    ASSERT_TRUE(hfc0 && hfc3);
    EXPECT_EQ(hfc0->samples, hfc3->samples);
    const auto lib0 = say(k_libritts, "abc", 0), lib_neg = say(k_libritts, "abc", -5), lib1 = say(k_libritts, "abc", 1);
    ASSERT_TRUE(lib0 && lib_neg && lib1);
    EXPECT_EQ(lib0->samples, lib_neg->samples);
    EXPECT_NE(lib0->samples, lib1->samples);
    // With 904 speakers the last id is 903. 2000 must land on it, while 902 must still differ,
    // which shows that the limit isn't one too low.
    const auto lib902 = say(k_libritts, "abc", 902), lib903 = say(k_libritts, "abc", 903),
               lib2000 = say(k_libritts, "abc", 2000);
    ASSERT_TRUE(lib902 && lib903 && lib2000);
    EXPECT_EQ(lib903->samples, lib2000->samples);
    EXPECT_NE(lib902->samples, lib903->samples);
}

TEST_F(SpeechEngine, AnEmbeddedNulIsSpokenAsASpace) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL and what follows it; a plain literal would end at "ab".
    EXPECT_EQ(samples_of(say(k_hfc, "ab\0cd"sv)), samples_of(say(k_hfc, "ab cd")));
    // The runtime adds one token to the five.
    EXPECT_EQ(samples_of(say(k_hfc, "ab cd")), 6u * 1600u);
}

TEST_F(SpeechEngine, KeepsTwoEnginesAndDropsTheLeastRecentlyUsed) {
    using V = std::vector<std::string>;
    // The expected list runs from least to most recently used. Loading libritts drops hfc, the
    // oldest. Speaking with kss again then moves it to the end, so the last step drops libritts
    // and not kss.
    const struct Step {
        const char* voice;
        V loaded;
    } steps[] = {
        {k_hfc, {k_hfc}},
        {k_kss, {k_hfc, k_kss}},
        {k_libritts, {k_kss, k_libritts}},
        {k_kss, {k_libritts, k_kss}},
        {k_hfc, {k_kss, k_hfc}},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(say(s.voice, "hi")) << s.voice;
        EXPECT_EQ(speech::loaded_voice_ids(), s.loaded) << s.voice;
    }
    // Two workers, one per loaded engine; a dropped engine's worker has ended.
    EXPECT_EQ(worker_pids().size(), 2u);
    speech::unload_voice_engine(k_kss);
    EXPECT_EQ(speech::loaded_voice_ids(), V{k_hfc});
    // An id that isn't loaded is ignored.
    speech::unload_voice_engine("no-such-voice");
    EXPECT_EQ(speech::loaded_voice_ids(), V{k_hfc});
    speech::unload_all_engines();
    EXPECT_TRUE(speech::loaded_voice_ids().empty());
    EXPECT_TRUE(worker_pids().empty());
}

// Each removal breaks a different voice or library, and hfc stays complete until the runtime
// itself is taken apart. No voice is spoken successfully here, so no loaded engine can hide a
// missing file. Voice ids are matched with their case: "Piper-en-hfc" is unknown.
TEST_F(SpeechEngine, MissingPiecesFailWithTheirTexts) {
    EXPECT_EQ(say("Piper-en-hfc", "hi").error(), "unknown voice Piper-en-hfc");
    fs::remove(speech::voice_dir(*tc.core, k_kss) / ".installed");
    EXPECT_EQ(say(k_kss, "hi").error(), "voice not installed");
    fs::remove(speech::voice_dir(*tc.core, k_libritts) / "tiny" / "tokens.txt");
    EXPECT_EQ(say(k_libritts, "hi").error(), "model files not found");

    // The runtime's C interface needs ONNX Runtime beside it.
    fs::remove(runtime() / "libonnxruntime.so");
    // The library named is the one being loaded, not the missing one it depends on.
    EXPECT_EQ(say(k_hfc, "hi").error(), "load " + (runtime() / "libsherpa-onnx-c-api.so").string());
    fs::remove(runtime() / "libsherpa-onnx-c-api.so");
    EXPECT_EQ(say(k_hfc, "hi").error(), "TTS runtime is not installed");
    EXPECT_TRUE(speech::loaded_voice_ids().empty());
}

// The model is loaded in a worker process, so even a file that brings the runtime down must come
// back as an error text.
TEST_F(SpeechEngine, BrokenModelsFailWhileTheProgramLivesOn) {
    const std::string whole = test::tiny_vits_model();
    const struct Case {
        const char* name;
        std::string model;
    } cases[] = {
        {"no n_speakers", test::tiny_vits_model({.speakers = 0})},
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"not a model", std::string(600, 'x')},
    };
    for (const auto& c : cases) {
        // A failed load leaves nothing loaded, so each pass reads the model just written.
        install(k_kss, c.model);
        EXPECT_EQ(say(k_kss, "hi").error(), "could not load the voice model") << c.name;
        EXPECT_EQ(speech::loaded_voice_ids(), std::vector<std::string>{}) << c.name;
    }
    // A model whose rate reads 0 is labelled with the lowest rate.
    install(k_kss, test::tiny_vits_model({.sample_rate = 0}));
    auto zero = say(k_kss, "hi");
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(zero->sample_rate, 8000u);
    EXPECT_TRUE(say(k_hfc, "hi")) << "a good voice still speaks";
}

TEST_F(SpeechEngine, AWorkerThatEndsFailsItsSynthesisAndTheNextOneLoadsAgain) {
    ASSERT_TRUE(say(k_hfc, "hi"));
    // Exactly one child means that pids[0] is the worker of this voice.
    const auto pids = worker_pids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    // The call that meets the dead worker fails and drops the engine; it doesn't retry. The call
    // after it starts a new worker: two characters and the added token give 3 x 1600 samples.
    EXPECT_EQ(say(k_hfc, "hi").error(), "synthesis failed");
    EXPECT_TRUE(speech::loaded_voice_ids().empty());
    EXPECT_EQ(samples_of(say(k_hfc, "hi")), 3u * 1600u);
}

// Synthesizes each text twice, once as floats and once as a WAV, and expects the WAV to equal the
// encoded floats exactly. A length that doesn't divide evenly is covered too: "x" at speed 3 is 2
// x 1600 / 3 samples.
TEST_F(SpeechEngine, TheWorkersWavIsTheEncodedFloatSamples) {
    const struct Case {
        const char* voice;
        std::string text;
        float speed;
    } cases[] = {{k_hfc, "hello world", 1.0f}, {k_libritts, std::string(300, 'a'), 0.5f}, {k_kss, "x", 3.0f}};
    for (const auto& c : cases) {
        auto floats = say(c.voice, c.text, 0, c.speed);
        ASSERT_TRUE(floats) << floats.error();
        auto wav = speech::tts_synthesize_wav(*tc.core, c.voice, c.text, 0, c.speed, std::nullopt, 6);
        ASSERT_TRUE(wav) << wav.error();
        EXPECT_TRUE(*wav == speech::encode_wav(floats->samples, floats->sample_rate)) << c.voice << " " << wav->size();
    }
    EXPECT_EQ(speech::tts_synthesize_wav(*tc.core, "nobody", "hi", 0, 1, std::nullopt, 6).error(), "unknown voice nobody");
}

TEST_F(SpeechEngine, WorkersEndCleanlyWhenTheirEnginesAreDropped) {
    // A failed ASSERT in this lambda ends only the lambda, so the log is still checked.
    const std::string logged = test::log_during([&] {
        for (const char* v : {k_hfc, k_kss}) ASSERT_TRUE(say(v, "hi"));
        ASSERT_EQ(worker_pids().size(), 2u);
        // One engine is dropped by name and the other by the general unload, so both ways of
        // ending a worker are covered.
        speech::unload_voice_engine(k_hfc);
        speech::unload_all_engines();
    });
    // The program waits for each worker it drops and notes one that crashed or failed at its end.
    EXPECT_EQ(logged.find("speech worker"), std::string::npos) << logged;
    EXPECT_TRUE(worker_pids().empty());
}

TEST_F(SpeechEngine, SynthesizeCommandAnswersAWavAndTranslatesEngineErrors) {
    // The error text expected below is the English one.
    test::LocaleScope ls("en");
    auto r = app::call_command(*tc.core, "audio_synthesize",
                               {{"voice", k_hfc}, {"text", " a "}, {"sid", 0}, {"speed", 1.0}, {"lang", nullptr}});
    ASSERT_TRUE(r) << r.error();
    auto raw = app::raw_bytes_of(*r);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->media_type, "audio/wav");
    // The text's spaces reach the engine: three tokens and the one the runtime adds.
    EXPECT_EQ(raw->bytes.size(), 44u + 2u * 4u * 1600u);

    fs::remove(speech::voice_dir(*tc.core, k_kss) / ".installed");
    // The caller gets the translated sentence, while the log keeps the engine's own text.
    const std::string logged = test::log_during([&] {
        auto missing = app::call_command(*tc.core, "audio_synthesize",
                                         {{"voice", k_kss}, {"text", "hi"}, {"sid", 0}, {"speed", 1}, {"steps", 0}});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "This voice isn’t installed yet");
    });
    EXPECT_NE(logged.find("WARN  command failed: voice not installed\n"), std::string::npos) << logged;

    auto unloaded = app::call_command(*tc.core, "audio_unload", json::object());
    ASSERT_TRUE(unloaded);
    EXPECT_TRUE(unloaded->is_null());
    EXPECT_TRUE(speech::loaded_voice_ids().empty());
}

// The voice doesn't exist and nothing is installed, so success shows that blank text is answered
// before the voice is looked up. Blank covers Unicode spaces as well as ASCII ones.
TEST(SynthesizeCommand, BlankTextAnswersAnEmptyWavWithoutTheEngine) {
    test::TestCore tc;
    for (const char* text : {"", "   ", " \t\r\n", "\u3000\u00a0\u2003"}) {
        auto r = app::call_command(*tc.core, "audio_synthesize",
                                   {{"voice", "no-such-voice"}, {"text", text}, {"sid", 0}, {"speed", 1}});
        ASSERT_TRUE(r) << r.error();
        auto raw = app::raw_bytes_of(*r);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->bytes.size(), 44u);
        // The sample rate starts at byte 24 of the header, lowest byte first. 24000 is below
        // 65536, so two bytes hold it.
        EXPECT_EQ(raw->bytes[24] | raw->bytes[25] << 8, 24000);
    }
    EXPECT_TRUE(speech::loaded_voice_ids().empty());
}

// The text is blank or the voice wrong in each case, so no engine is reached. With blank text a
// missed check would show up as a successful empty WAV.
TEST(SynthesizeCommand, ArgumentsAreCheckedInOrderBeforeAnythingRuns) {
    test::TestCore tc;
    const struct Case {
        json args;
        std::string error_start;
    } cases[] = {
        {{{"text", ""}, {"sid", 0}, {"speed", 1}}, "invalid args `voice` for command `audio_synthesize`: command audio_synthesize missing required key voice"},
        {{{"voice", 1}, {"text", ""}, {"sid", 0}, {"speed", 1}}, "invalid args `voice` for command `audio_synthesize`"},
        {{{"voice", "v"}, {"text", ""}, {"sid", 1.5}, {"speed", 1}}, "invalid args `sid` for command `audio_synthesize`"},
        {{{"voice", "v"}, {"text", ""}, {"sid", 3000000000LL}, {"speed", 1}}, "invalid args `sid`"},
        {{{"voice", "v"}, {"text", ""}, {"sid", 0}, {"speed", "fast"}}, "invalid args `speed`"},
        {{{"voice", "v"}, {"text", ""}, {"sid", 0}, {"speed", 1}, {"lang", 3}}, "invalid args `lang`"},
        {{{"voice", "v"}, {"text", ""}, {"sid", 0}, {"speed", 1}, {"steps", "6"}}, "invalid args `steps`"},
    };
    for (const auto& c : cases) {
        auto r = app::call_command(*tc.core, "audio_synthesize", c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
}

// The options are JSON text for the runtime. A multilingual voice falls back to "en" when the
// language is absent, unknown or in the wrong case ("FR"); a voice of the other kind gets no
// language even when one is asked for.
TEST(SpeechOptions, MultilingualVoicesGetAKnownLanguageOthersNone) {
    const auto& supertonic = speech::voice_catalog_entry("supertonic3");
    const auto& hfc = speech::voice_catalog_entry(k_hfc);
    const struct Case {
        const speech::VoiceEntry* voice;
        std::optional<std::string> lang;
        std::string extra;
    } cases[] = {
        {&supertonic, "fr", R"({"lang":"fr"})"}, {&supertonic, "xx", R"({"lang":"en"})"},
        {&supertonic, std::nullopt, R"({"lang":"en"})"}, {&supertonic, "FR", R"({"lang":"en"})"},
        {&hfc, "en", "{}"}, {&hfc, std::nullopt, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(speech::generation_options(*c.voice, c.lang), c.extra) << c.lang.value_or("-");
}

TEST(ModelFiles, FindsTheModelTokensAndDataFolder) {
    test::TempDir d;
    const auto put = [&](const std::string& rel) { test::write_file(d / rel, "x"); };
    put("voice/model.onnx");
    put("voice/tokens.txt");
    fs::create_directories(d / "voice/espeak-ng-data/en");
    auto vits = speech::find_model_files(d.path(), "piper-en-hfc");
    ASSERT_TRUE(vits);
    const auto& v = std::get<speech::VitsFiles>(*vits);
    EXPECT_EQ(v.model, d / "voice/model.onnx");
    EXPECT_EQ(v.tokens, d / "voice/tokens.txt");
    EXPECT_EQ(v.data_dir, d / "voice/espeak-ng-data");

    // An int8 model wins whichever is listed first.
    put("voice/model.int8.onnx");
    // An id outside the catalogue is searched for the VITS layout as well.
    EXPECT_EQ(std::get<speech::VitsFiles>(*speech::find_model_files(d.path(), "x")).model, d / "voice/model.int8.onnx");

    test::TempDir deep;
    // Four folders down is too deep to be found, while a/b/c/m.onnx, three down, is. A file called
    // just ".onnx" isn't taken for a model, though it lies higher up. The data folder may be
    // absent.
    test::write_file(deep / "a/b/c/d/model.onnx", "x");
    test::write_file(deep / "a/tokens.txt", "x");
    EXPECT_EQ(speech::find_model_files(deep.path(), "x").error(), "model files not found");
    test::write_file(deep / "a/b/c/m.onnx", "x");
    test::write_file(deep / "a/.onnx", "x");
    EXPECT_EQ(std::get<speech::VitsFiles>(*speech::find_model_files(deep.path(), "x")).model, deep / "a/b/c/m.onnx");

    test::TempDir st;
    EXPECT_EQ(speech::find_model_files(st.path(), "supertonic3").error(), "model files not found");
    test::write_file(st / "pack/tts.json", "{}");
    // For this voice the search goes by tts.json and gives the folder that holds it.
    EXPECT_EQ(std::get<speech::SupertonicFiles>(*speech::find_model_files(st.path(), "supertonic3")).dir, st / "pack");
}

// Finding tts.json isn't enough: the model files are checked one by one before loading.
// duration_predictor is present, so the error names the next one, and the placeholder contents
// don't matter.
TEST_F(SpeechEngine, SupertonicVoicesNeedEveryFile) {
    const fs::path dir = speech::voice_dir(*tc.core, "supertonic3");
    test::write_file(dir / ".installed", "x");
    test::write_file(dir / "pack/tts.json", "{}");
    test::write_file(dir / "pack/duration_predictor.int8.onnx", "x");
    EXPECT_EQ(speech::tts_synthesize(*tc.core, "supertonic3", "hi", 0, 1, "ko", 8).error(),
              "missing model file text_encoder.int8.onnx");
}

// The stored files must match the generator byte for byte, so a change to tiny_vits_model() or
// tiny_vits_tokens() means writing them anew.
TEST(TinyVoice, TheBrowserTestsFixtureIsTheWritersVoice) {
    const fs::path dir = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/speech/tiny-voice";
    ASSERT_TRUE(fs::exists(dir / "tiny.onnx")) << dir;
    EXPECT_TRUE(test::read_file(dir / "tiny.onnx") == test::tiny_vits_model());
    EXPECT_EQ(test::read_file(dir / "tokens.txt"), test::tiny_vits_tokens());
}
