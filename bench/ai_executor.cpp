// The cancellable HTTP loop: how long a cancel takes to end a silent stream (through the call's
// handle, and through a run's token as the AI cancel does), and the loop thread's share of a core
// while 50 slow streams trickle in. Prints one result per line.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_support.h"
#include "net/executor.h"

using namespace orvel;
using namespace orvel::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback service whose /silent streams send one event and then nothing, and whose /slow
// streams send a short event every 100 ms, both until the bench ends.
class StreamServer {
public:
    StreamServer() {
        // Each open stream holds a pool worker until it ends, so the pool must be larger than the
        // 50 slow streams opened together. With fewer workers the rest would sit in the queue and
        // never trickle.
        server_.new_task_queue = [] { return new httplib::ThreadPool(80); };
        // One request per connection, so a worker is free again once its stream ends and does not
        // wait for another request.
        server_.set_keep_alive_max_count(1);
        server_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) { stream(res, false); });
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) { stream(res, true); });
        // Binding apart from listening makes the port known before the thread starts. The wait
        // below then keeps callers from connecting before the server accepts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The flag is set under mu_ so that no provider can miss it between testing it and going to
    // sleep. The providers are woken before the join, because the listening thread returns only
    // after its workers have finished.
    ~StreamServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void stream(httplib::Response& res, bool trickle) {
        // The server calls this provider again for as long as it returns true. The flag first
        // belongs to this one response, so /silent writes on the first call only.
        res.set_chunked_content_provider("text/event-stream", [this, trickle, first = true](std::size_t,
                                                                                           httplib::DataSink& sink) mutable {
            if (first || trickle) {
                static const std::string event = "data: {\"delta\":\"a few words\"}\n\n";
                if (!sink.write(event.data(), event.size())) return false;
            }
            first = false;
            std::unique_lock lock(mu_);
            // The wait sets the pace of a slow stream. For a silent one it is only the interval
            // between checks that the client is still there, so a cancelled call gives its worker
            // back within about 20 ms.
            if (cv_.wait_for(lock, trickle ? 100ms : 20ms, [this] { return stopping_; })) return false;
            return sink.is_writable();
        });
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sorts its own copy and needs at least one sample. With 21 samples it takes index 10, the
// eleventh smallest; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Starts a silent stream and waits for its first piece.
struct OpenStream {
    // Guards the flags and done_at, which the callbacks write and the measuring thread reads.
    std::mutex mu;
    std::condition_variable cv;
    bool streaming = false, done = false;
    Clock::time_point done_at;
};

void cancel_latency(const StreamServer& server) {
    std::vector<double> by_handle, by_token;
    for (int i = 0; i < 21; ++i) {
        // Both callbacks hold a share of this state, so it outlives the loop round if either
        // callback is kept longer.
        auto s = std::make_shared<OpenStream>();
        net::HttpRequest r;
        r.url = server.url("/silent");
        r.on_data = [s](std::string_view) -> std::optional<std::string> {
            std::lock_guard lock(s->mu);
            s->streaming = true;
            s->cv.notify_all();
            return std::nullopt;
        };
        auto handle = net::start_call(net::ai_client(), r, [s](auto) {
            std::lock_guard lock(s->mu);
            s->done = true;
            s->done_at = Clock::now();
            s->cv.notify_all();
        });
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->streaming; });
        // The completion callback takes the same mutex, so holding it across the cancel would
        // delay done_at or block the callback for good.
        lock.unlock();
        const auto t0 = Clock::now();
        handle->cancel();
        lock.lock();
        s->cv.wait(lock, [&] { return s->done; });
        // done_at was taken inside the callback, so the time this thread needs to wake up is not
        // counted.
        by_handle.push_back(ms_between(t0, s->done_at));

        net::CancelToken token;
        std::atomic<bool> streaming = false;
        net::HttpRequest q;
        q.url = server.url("/silent");
        q.on_data = [&](std::string_view) -> std::optional<std::string> {
            streaming = true;
            return std::nullopt;
        };
        Clock::time_point c0;
        // await_call blocks this thread, so the cancel has to come from another one. It waits for
        // the first piece, as the handle case does.
        std::thread canceller([&] {
            while (!streaming) std::this_thread::sleep_for(1ms);
            c0 = Clock::now();
            token.cancel();
        });
        auto result = net::await_call(net::ai_client(), q, &token);
        // Taken before the join, so the end of the helper thread is not counted. c0 is read only
        // after the join, which makes the other thread's write visible here.
        const auto c1 = Clock::now();
        canceller.join();
        // A stream that ended for another reason would give a meaningless latency, so both a
        // success and any other error stop the bench.
        if (result || result.error().kind != net::HttpError::Kind::Cancelled) fail("the stream did not end as cancelled");
        by_token.push_back(ms_between(c0, c1));
    }
    std::printf("%-60s %8.3f ms\n", "cancel a silent stream through its handle (median of 21)", median(by_handle));
    std::printf("%-60s %8.3f ms\n", "cancel a silent stream through a run's token (median of 21)", median(by_token));
}

// utime + stime of one thread, in seconds.
double thread_cpu_seconds(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The thread name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // fields are counted from the last one. Two characters on, the text begins at field 3, the
    // state.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) fail("no stat for thread " + tid);
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) stime = std::stoul(f);
    }
    // The fields count clock ticks. At 100 ticks a second, 12 user and 8 system ticks make 0.2 s,
    // and nothing finer than 10 ms shows.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Finds the thread by name, so it must run after a call has started the loop.
std::string loop_thread_id() {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "http-loop") return e.path().filename().string();
    }
    fail("the loop thread was not found");
}

void parallel_streams(const StreamServer& server) {
    constexpr int streams = 50;
    std::atomic<std::uint64_t> bytes = 0;
    std::vector<std::shared_ptr<net::CallHandle>> handles;
    std::atomic<int> ended = 0;
    for (int i = 0; i < streams; ++i) {
        net::HttpRequest r;
        r.url = server.url("/slow");
        r.on_data = [&bytes](std::string_view d) -> std::optional<std::string> {
            bytes += d.size();
            return std::nullopt;
        };
        handles.push_back(net::start_call(net::ai_client(), r, [&ended](auto) { ++ended; }));
    }
    std::this_thread::sleep_for(1s);  // all connected and trickling
    const std::string tid = loop_thread_id();
    // Processor time, clock and bytes are all read as differences from here, which leaves
    // connecting out. 0.1 s of processor time over 5 s prints as 2.00 %.
    const double cpu0 = thread_cpu_seconds(tid);
    const auto t0 = Clock::now();
    const std::uint64_t b0 = bytes;
    std::this_thread::sleep_for(5s);
    const double cpu = thread_cpu_seconds(tid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t got = bytes - b0;
    // The callbacks refer to the counters on this stack, so the function must not return until all
    // 50 completions have been counted.
    for (auto& h : handles) h->cancel();
    while (ended < streams) std::this_thread::sleep_for(1ms);
    std::printf("%-60s %8.2f %% of a core (%llu bytes in %.1f s)\n", "loop thread, 50 streams with an event every 100 ms",
                100.0 * cpu / wall, static_cast<unsigned long long>(got), wall);
}

}  // namespace

int main() {
    // Keeps a proxy named in the environment away from the loopback calls. Set before any thread
    // starts, because changing the environment beside threads that read it is not safe.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    StreamServer server;
    cancel_latency(server);
    parallel_streams(server);
    // Runs before the server's destructor, so the client side closes while the service is still
    // up.
    net::shutdown_executor();
    return 0;
}
