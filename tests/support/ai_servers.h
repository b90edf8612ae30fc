#pragma once
// The real local model server for the AI tests: llama.cpp's llama-server (scripts/llama-server
// builds it, ORVEL_LLAMA_SERVER names it) serving the tiny test model on a loopback port as
// "tiny". It answers `Ok [[1]].` to any chat; under a JSON schema, the shortest valid JSON. The
// server ends with the thread that started it (so a crashed test leaves none behind): start it
// on the test's own thread.
#include <memory>
#include <string>

namespace orvel::test {

inline constexpr const char* k_no_llama_server =
    "ORVEL_LLAMA_SERVER is not set: scripts/llama-server builds the model server, scripts/test sets it";

class LlamaServer {
public:
    // Nothing when ORVEL_LLAMA_SERVER is not set: skip the test with k_no_llama_server. Throws
    // std::runtime_error (with the server's log) when the server does not come up.
    static std::unique_ptr<LlamaServer> start();
    ~LlamaServer();
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;

    // "http://127.0.0.1:PORT", no slash at the end.
    const std::string& url() const;
    // Ends the server; the destructor does it too.
    void stop();

private:
    struct Impl;
    explicit LlamaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::test
