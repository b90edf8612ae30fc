#pragma once
// A loopback stand-in for an AI service: answers every POST from a script of answers, whole
// or in chunks with pauses, broken off, or falling silent, and keeps what it was sent.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/test_support.h"

// Its own inline namespace: the cloud voices' fakes have records of the same names, and two
// definitions of one name in one program would mix their layouts.
namespace orvel::test {
inline namespace ai_service {

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "text/event-stream";
    std::size_t chunk = 0;  // bytes per write; 0 sends the body at once
    std::chrono::milliseconds pause{0};
    bool silent_after = false;  // then holds the connection open without a byte
    bool break_after = false;   // then drops the connection mid-body
};

// A whole chat completion in the OpenAI shape, with the token counts the usage books.
inline FakeAnswer chat_completion(std::string_view text, int prompt_tokens, int completion_tokens) {
    const nlohmann::json body{{"id", "chatcmpl-1"},
                              {"object", "chat.completion"},
                              {"choices", nlohmann::json::array({{{"index", 0},
                                                                  {"message", {{"role", "assistant"}, {"content", text}}},
                                                                  {"finish_reason", "stop"}}})},
                              {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
    return {.body = body.dump(), .content_type = "application/json"};
}

struct SeenRequest {
    std::string path;
    std::string body;
};

inline std::string fixture_text(const std::string& name) {
    return read_file(std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/ai/streams/" + name);
}

class FakeService {
public:
    FakeService() {
        server_.server.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        server_.start();
    }
    ~FakeService() { released_ = true; }

    // Answers in order; the last one repeats.
    void answer(FakeAnswer a) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(a));
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return seen_.size();
    }
    std::string base() const { return server_.url(""); }
    // Called with each request before it is answered (on the server's thread).
    std::function<void(const SeenRequest&)> on_request;

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        FakeAnswer a;
        {
            std::lock_guard lock(mu_);
            seen_.push_back({req.path, req.body});
            if (!script_.empty()) {
                last_ = script_.front();
                script_.pop_front();
            }
            a = last_;
        }
        if (on_request) on_request(SeenRequest{req.path, req.body});
        res.status = a.status;
        if (a.status < 200 || a.status > 299) {
            res.set_content(a.body, "application/json");
            return;
        }
        res.set_chunked_content_provider(a.content_type, [this, a](std::size_t, httplib::DataSink& sink) {
            const std::size_t step = a.chunk == 0 ? std::max<std::size_t>(a.body.size(), 1) : a.chunk;
            for (std::size_t at = 0; at < a.body.size(); at += step) {
                if (released_ || !sink.write(a.body.data() + at, std::min(step, a.body.size() - at))) return false;
                if (a.pause.count() > 0) std::this_thread::sleep_for(a.pause);
            }
            if (a.break_after) return false;
            while (a.silent_after && !released_ && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (a.silent_after) return false;
            sink.done();
            return true;
        });
    }

    std::atomic<bool> released_{false};
    mutable std::mutex mu_;
    std::deque<FakeAnswer> script_;
    FakeAnswer last_;
    std::vector<SeenRequest> seen_;
    LoopbackServer server_;  // last: stopped first, while the script still exists
};

}  // namespace ai_service
}  // namespace orvel::test
