#pragma once
// A loopback stand-in for the AI services: a table of routes, each answering with canned
// replies (most of them replayed from files under tests/fixtures/ai/), whole, in chunks with
// pauses, late, or as a stream that falls silent. It records every request it gets.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace orvel::test {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;
    // When set, the body goes out as these pieces, `pause` apart (chunked).
    std::vector<std::string> chunks;
    std::chrono::milliseconds pause{0};
    // A wait before the status line.
    std::chrono::milliseconds delay{0};
    // After its body the answer stays open without another byte until the fake is released.
    bool silent = false;
};

// A file of tests/fixtures/ai/ as the body.
FakeReply fixture_reply(const std::string& file, int status = 200, std::string content_type = "application/json");
// The text in pieces of `size` bytes (the last one shorter).
std::vector<std::string> split_every(const std::string& text, std::size_t size);
std::string ai_fixture(const std::string& file);

struct SeenAiRequest {
    std::string method, path, query, body;
    httplib::Headers headers;
    std::string header(const std::string& name) const;
};

class AiFakes {
public:
    AiFakes();
    ~AiFakes();
    AiFakes(const AiFakes&) = delete;
    AiFakes& operator=(const AiFakes&) = delete;

    // The answers of METHOD PATH (the path without its query): each request takes the next,
    // the last one stays. A path without a route answers 404.
    void route(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    // "http://127.0.0.1:PORT", no slash at the end.
    std::string url() const;
    std::vector<SeenAiRequest> requests() const;
    std::size_t count(const std::string& path) const;
    // Ends every delay and silent stream now (the destructor does it too).
    void release();

private:
    bool wait_released(std::chrono::milliseconds d);
    void answer(const httplib::Request& req, httplib::Response& res);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, std::vector<FakeReply>> routes_;
    std::map<std::string, std::size_t> taken_;
    std::vector<SeenAiRequest> seen_;
    LoopbackServer server_;
};

}  // namespace orvel::test
