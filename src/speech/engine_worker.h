#pragma once
// One loaded voice engine in a worker process of its own: the runtime ends its process on some
// broken models, and then only the worker ends.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace orvel::speech {

namespace wire {
enum class Samples : std::uint32_t;
}

struct EngineLoad {
    std::vector<std::string> preload;  // full paths, loaded in this order
    std::string library;               // the runtime's C interface library
    bool supertonic = false;
    std::int32_t threads = 1;
    // Vits: model, tokens, data folder (or ""); Supertonic: the seven files in record order.
    std::vector<std::string> paths;
};

struct GenerateRequest {
    std::string text;  // NUL-free
    std::int32_t sid = 0;
    float speed = 1.0f;
    std::int32_t steps = 0;
    std::string extra;  // JSON text
};

class SpeechWorker {
public:
    // Starts a worker and loads the engine in it; the error text when either fails.
    static std::expected<std::unique_ptr<SpeechWorker>, std::string> start(const EngineLoad& load,
                                                                          std::int32_t& sample_rate);
    ~SpeechWorker();
    SpeechWorker(const SpeechWorker&) = delete;
    SpeechWorker& operator=(const SpeechWorker&) = delete;

    // The samples, or "synthesis failed"; `died` tells that the worker has ended.
    std::expected<std::vector<float>, std::string> generate(const GenerateRequest& request, bool& died);
    // The same as a 16-bit WAV image, converted in the worker (as encode_wav writes it).
    std::expected<std::vector<std::uint8_t>, std::string> generate_wav(const GenerateRequest& request, bool& died);

private:
    SpeechWorker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    bool send_generate(const GenerateRequest& request, wire::Samples format);
    pid_t pid_;
    int fd_;
};

// The program started in worker mode: this program's own file unless set (tests, benchmarks).
void set_speech_worker_program(std::string path);

}  // namespace orvel::speech
