/*
 * Checks that speech audio fetched over HTTP is the same as the audio the command gives
 * in-process. The fixture binds a BrowserBridge to a free loopback port and serves it on its own
 * thread; the test calls audio_synthesize directly, posts the same arguments with the token header
 * and compares the two answers. It relies on synthesis being repeatable: equal arguments must give
 * equal samples.
 */
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "shell/browser_bridge.h"
#include "speech/engine_fixture.h"
#include "speech/wav.h"
#include "support/app_context.h"

using namespace orvel;
using json = nlohmann::json;

namespace {

constexpr const char* k_token = "0123456789abcdef0123456789abcdef";

class SpeechOverTheBridge : public test::SpeechEngine {
protected:
    void SetUp() override {
        SpeechEngine::SetUp();
        port = bridge.bind("127.0.0.1", 0);
        th = std::thread([this] { bridge.serve(); });
    }
    void TearDown() override {
        // stop() must come before join(), which waits for serve() to return. Both come before the
        // base class unloads the engines.
        bridge.stop();
        th.join();
        SpeechEngine::TearDown();
    }

    shell::BrowserBridge bridge{tc.core, test::embedded_app_context(), k_token};
    int port = 0;
    std::thread th;
};

}  // namespace

TEST_F(SpeechOverTheBridge, WavAnswersArriveByteForByteWithTheirMediaType) {
    const struct Case {
        const char* name;
        std::string text;
        double speed;
        // Least size of the WAV in bytes, so that two equally stunted answers can't pass. The long
        // case makes 501 tokens x 1600 samples / 0.3 = 2,672,000 samples, or 5,344,044 bytes, just
        // over 5 << 20 = 5,242,880.
        std::size_t at_least;
    } cases[] = {
        {"speech", "hello world", 1.0, 1000},
        {"blank", "   ", 1.0, 44},
        {"long", std::string(500, 'a'), 0.3, 5u << 20},
    };
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    for (const auto& k : cases) {
        const json args = {{"voice", test::k_hfc}, {"text", k.text}, {"sid", 0}, {"speed", k.speed}};
        auto direct = app::call_command(*tc.core, "audio_synthesize", args);
        ASSERT_TRUE(direct) << direct.error();
        const auto raw = *app::raw_bytes_of(*direct);
        const std::string expected(reinterpret_cast<const char*>(raw.bytes.data()), raw.bytes.size());
        ASSERT_GE(expected.size(), k.at_least) << k.name;

        auto r = c.Post("/ipc/audio_synthesize", httplib::Headers{{"X-Orvel-Token", k_token}}, args.dump(),
                        "application/json");
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, 200) << k.name << " " << r->body.substr(0, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav") << k.name;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary on a
        // mismatch.
        EXPECT_TRUE(r->body == expected) << k.name << ": " << r->body.size() << " bytes, expected " << expected.size();
    }
    // Errors stay JSON texts.
    auto missing = c.Post("/ipc/audio_synthesize", httplib::Headers{{"X-Orvel-Token", k_token}},
                          json{{"voice", "nobody"}, {"text", "hi"}, {"sid", 0}, {"speed", 1}}.dump(), "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_NE(missing->body.find("unknown voice nobody"), std::string::npos) << missing->body;
}
