// Streamed AI replies: a replayed 10 MB stream per protocol decoded in 1-byte and 16 KB pieces,
// and the time from ai_cancel to the run's error event on a stream that has fallen silent.
// Prints one result per line.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/requests.h"
#include "ai/providers/stream_decode.h"
#include "ai/providers/streams.h"
#include "ai/runs.h"
#include "app/events.h"
#include "bench_support.h"
#include "net/executor.h"

using namespace orvel;
using namespace orvel::bench;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// 10,485,760 bytes. The rates are printed in millions of bytes, so a full replay counts as about
// 10.5 MB.
constexpr std::size_t k_stream_bytes = 10 * 1024 * 1024;

// One unit of each service's stream carrying a short piece of text, as the services send them.
std::string unit(ai::ProviderProtocol p, int i) {
    // Hangul takes three bytes a syllable and the emoji four, so pieces of one byte split
    // characters and the decoder has to join them again. The number repeats after 97 units.
    const std::string piece = fmt::format(" word{} 한국어 🙂", i % 97);
    switch (p) {
        case ai::ProviderProtocol::openai:
            return "data: " +
                   json{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1741570283},
                        {"model", "gpt-6-luna"},
                        {"choices", json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}})},
                        {"usage", nullptr}}
                       .dump() +
                   "\n\n";
        case ai::ProviderProtocol::anthropic:
            return "event: content_block_delta\ndata: " +
                   json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}
                       .dump() +
                   "\n\n";
        // These units end in CR LF pairs where the two above use bare line feeds, so the framing
        // is measured with both line endings.
        case ai::ProviderProtocol::gemini:
            return "data: " +
                   json{{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", piece}}})}, {"role", "model"}}},
                                                     {"index", 0}}})},
                        {"modelVersion", "gemini-3.5-flash-lite"}}
                       .dump() +
                   "\r\n\r\n";
        // One JSON object per line, with no "data:" prefix and no blank line between units.
        case ai::ProviderProtocol::ollama:
            return json{{"model", "llama3.2"}, {"created_at", "2026-12-18T01:00:00.000000Z"},
                        {"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}
                       .dump() +
                   "\n";
    }
    // Reached only by a value outside the four cases, each of which returns.
    return {};
}

// Adds whole units until the limit is reached, so the text ends on a unit boundary slightly above
// 10 MB. The spare 1,024 bytes leave room for the last unit without a new allocation. No closing
// unit is added, so the reader's finish has to accept a stream that simply stops.
std::string replay(ai::ProviderProtocol p) {
    std::string s;
    s.reserve(k_stream_bytes + 1024);
    for (int i = 0; s.size() < k_stream_bytes; ++i) s += unit(p, i);
    return s;
}

void decoding() {
    const std::pair<ai::ProviderProtocol, const char*> protocols[] = {{ai::ProviderProtocol::openai, "openai"},
                                                                     {ai::ProviderProtocol::anthropic, "anthropic"},
                                                                     {ai::ProviderProtocol::gemini, "gemini"},
                                                                     {ai::ProviderProtocol::ollama, "ollama"}};
    for (const auto& [protocol, name] : protocols) {
        // Built once per protocol, outside the timing, and shared by the three measurements, so
        // their rates can be compared.
        const std::string body = replay(protocol);
        // Pieces of one byte mean more than 10 million calls to feed and show the cost per call;
        // pieces of 16 KB need about 640.
        for (std::size_t piece : {std::size_t{1}, std::size_t{16 * 1024}}) {
            std::size_t text = 0;
            ai::StreamReader reader(protocol, [&](std::string_view t) { text += t.size(); });
            const auto start = Clock::now();
            // The last piece may be shorter, as substr stops at the end of the body. The two
            // checks run opposite ways: feed answers something true when it fails, finish when it
            // succeeds.
            for (std::size_t at = 0; at < body.size(); at += piece)
                if (reader.feed(std::string_view(body).substr(at, piece))) fail("the stream failed");
            if (!reader.finish()) fail("the stream failed at its end");
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            // A reader that skipped every unit would look very fast, so decoding no text ends the
            // bench.
            if (text == 0) fail("no text decoded");
            std::printf("%-52s %8.1f MB/s\n", fmt::format("decode {} stream, 10 MB in {} B pieces", name, piece).c_str(),
                        static_cast<double>(body.size()) / 1e6 / s);
        }
        // The framing alone (UTF-8 and units, no JSON), to show what the JSON reading costs.
        ai::StreamFramer framer(ai::stream_framing(protocol));
        // Raised before it is compared, so the callback answers true for each unit and the framing
        // runs on to the end.
        std::size_t units = 0;
        const auto start = Clock::now();
        for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
            framer.feed(std::string_view(body).substr(at, 16 * 1024), [&](std::string_view) { return ++units > 0; });
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%-52s %8.1f MB/s\n", fmt::format("frame {} stream only, 16384 B pieces", name).c_str(),
                    static_cast<double>(body.size()) / 1e6 / s);
        // The framing and the JSON library's syntax check of each unit, nothing kept: the most
        // any decoding built on that library can reach.
        ai::StreamFramer checker(ai::stream_framing(protocol));
        std::size_t valid = 0;
        const auto check_start = Clock::now();
        for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
            checker.feed(std::string_view(body).substr(at, 16 * 1024), [&](std::string_view u) {
                // accept checks the syntax without building a value, and its answer adds 0 or 1 to
                // the count.
                valid += json::accept(u.begin(), u.end());
                return true;
            });
        const double check_s = std::chrono::duration<double>(Clock::now() - check_start).count();
        if (valid == 0) fail("no unit read as JSON");
        std::printf("%-52s %8.1f MB/s\n", fmt::format("frame {} stream and check its JSON, 16384 B", name).c_str(),
                    static_cast<double>(body.size()) / 1e6 / check_s);
    }
}

// The error events of the runs, with the moment each arrived.
struct FinalEvents {
    // Guards the fields below, which the event sink writes or reads while the bench thread waits
    // on cv.
    std::mutex mu;
    std::condition_variable cv;
    std::string waiting_for;
    std::optional<Clock::time_point> arrived;
    bool delta = false;
};

void cancelling() {
    httplib::Server server;
    std::atomic<bool> stop{false};
    // Matches any path, so the request arrives whatever the client appends to the base address.
    server.Post(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
        // The provider does not return after its one unit. It stays in the loop, sending nothing,
        // until the client leaves or the bench stops, and that is the silence to be cancelled.
        res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
            const std::string first = unit(ai::ProviderProtocol::openai, 1);
            if (!sink.write(first.data(), first.size())) return false;
            while (!stop && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return false;
        });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("no_proxy", "*", 1);

    BenchLibrary lib("ai-stream");
    FinalEvents events;
    const int sink = app::add_event_sink([&](const std::string& name, const std::string& payload) {
        if (name != "ai://stream") return;
        const json e = json::parse(payload);
        std::lock_guard lock(events.mu);
        // Skips events of other runs, such as a late one from the round before, which would
        // otherwise set the flags of this round.
        if (e["id"] != events.waiting_for) return;
        if (e["kind"] == "delta") events.delta = true;
        if (e["kind"] == "error") events.arrived = Clock::now();
        events.cv.notify_all();
    });
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
        auto target = ai::make_ai_target(*ai::provider_by_id("openai"), std::nullopt, "sk-bench", "gpt-6-luna");
        target.baseUrl = fmt::format("http://127.0.0.1:{}", port);
        // Held while the run starts, because its id is known only when start_run returns. An event
        // from another thread waits in the sink until the wait below lets the mutex go; without
        // this the first delta could come before the id and be dropped.
        std::unique_lock lock(events.mu);
        events.arrived.reset();
        events.delta = false;
        events.waiting_for = ai::start_run(lib.core, ai::AiRequest{}, target, [](ai::AiRun& run) {
            ai::ProviderRequest r;
            r.content.push_back(json{{"type", "text"}, {"text", "Hi"}});
            r.max_tokens = 10;
            // Every chunk goes out at once, so the first delta shows the stream is open.
            auto ticks = std::make_shared<std::atomic<int>>(0);
            // A clock that moves on one second each time it is read: 1 s, 2 s, 3 s. The counter is
            // shared, so copies of this function go on from the same count.
            return ai::stream_with_fallback(run, r, [ticks] { return Clock::time_point{} + std::chrono::seconds(++*ticks); });
        });
        // Waiting releases the mutex, which lets the sink in. The limit of ten seconds turns a
        // stream that never opens into a failure instead of a hang.
        if (!events.cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.delta; })) fail("no stream opened");
        // The sink needs this mutex to record the error event, so holding it during the cancel
        // would add to the time measured or block the event altogether.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // silent by now
        const auto start = Clock::now();
        // Read without the lock, which is sound because only this thread writes the id.
        ai::cancel_run(events.waiting_for);
        lock.lock();
        if (!events.cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.arrived.has_value(); }))
            fail("no error event after the cancel");
        // The arrival was stamped inside the sink, so the waking of this thread is not part of the
        // figure.
        ms.push_back(std::chrono::duration<double, std::milli>(*events.arrived - start).count());
    }
    // The sink refers to the events on this stack, so it is taken out before they go.
    app::remove_event_sink(sink);
    // With 21 rounds the middle one is index 10, and the last is the worst.
    std::sort(ms.begin(), ms.end());
    std::printf("%-52s %8.3f ms (worst %.3f)\n", "ai_cancel to the error event, silent stream", ms[ms.size() / 2], ms.back());
    // Ends any provider still in its loop. This comes before the join, since the listener returns
    // only when its workers are done.
    stop = true;
    server.stop();
    listener.join();
}

}  // namespace

int main() {
    decoding();
    cancelling();
    // Comes after the last call, when both the runs and the loopback server are finished with.
    net::shutdown_executor();
    return 0;
}
