/*
 * Declares the C records that describe a voice model and a generation request, laid out for a
 * library that reads them by byte offset. The records for the model families sit by value inside
 * the model record, which sits by value inside the top configuration. Text and sample fields are
 * plain pointers, so a record owns nothing and whoever fills it must keep the pointed-to data
 * alive while the library reads it.
 */
#pragma once
// The speech runtime's C interface as sherpa-onnx 1.13.8 publishes it (the records must keep
// that version's layout exactly), and the worker process that hosts one engine.
#include <cstdint>

extern "C" {

struct SherpaOnnxOfflineTtsVitsModelConfig {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    // Field order fixes the offsets: with 8-byte pointers, four of them and three floats end at
    // byte 44, and the compiler pads to 48 before this pointer.
    const char* dict_dir;
};

struct SherpaOnnxOfflineTtsMatchaModelConfig {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};

struct SherpaOnnxOfflineTtsKokoroModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};

struct SherpaOnnxOfflineTtsKittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};

struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};

struct SherpaOnnxOfflineTtsPocketModelConfig {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    std::int32_t voice_embedding_cache_capacity;
};

struct SherpaOnnxOfflineTtsSupertonicModelConfig {
    const char* duration_predictor;
    const char* text_encoder;
    const char* vector_estimator;
    const char* vocoder;
    const char* tts_json;
    const char* unicode_indexer;
    const char* voice_style;
};

// The nested records are values, so a field added to one of them moves every member after it, and
// the library would read wrong addresses without any compile error.
struct SherpaOnnxOfflineTtsModelConfig {
    SherpaOnnxOfflineTtsVitsModelConfig vits;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    SherpaOnnxOfflineTtsMatchaModelConfig matcha;
    SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
    SherpaOnnxOfflineTtsKittenModelConfig kitten;
    SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
    SherpaOnnxOfflineTtsPocketModelConfig pocket;
    SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};

struct SherpaOnnxOfflineTtsConfig {
    SherpaOnnxOfflineTtsModelConfig model;
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};

// A count and a rate give the length in time: n = 48000 at a sample_rate of 24000 is two seconds
// of mono sound.
struct SherpaOnnxGeneratedAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};

struct SherpaOnnxGenerationConfig {
    float silence_scale;
    float speed;
    std::int32_t sid;
    const float* reference_audio;
    std::int32_t reference_audio_len;
    std::int32_t reference_sample_rate;
    const char* reference_text;
    std::int32_t num_steps;
    const char* extra;
};

// Left incomplete on purpose of the interface: code here can hold a pointer to an engine but
// cannot create, copy or size one.
struct SherpaOnnxOfflineTts;
}

namespace orvel::speech {

// The worker mode of the program: serves one engine over the socket `fd` until the program
// closes it, then ends the process.
[[noreturn]] int run_speech_worker(int fd);

}  // namespace orvel::speech
