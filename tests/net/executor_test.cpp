/*
 * Drives the HTTP executor against a local fake server, with calls that answer through a callback,
 * calls that block until the answer is there, and cancellation by handle, by token and by
 * shutdown. Answers and data may arrive on another thread, so they are collected under a mutex or
 * signalled through atomics and promises. The rule behind most checks is one answer per call,
 * however it ends. Replies held back for a minute or streams that fall silent make sure that the
 * ending under test, and not the server, produced that answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "net/executor.h"
#include "support/ai_fakes.h"

using namespace orvel;
using namespace std::chrono_literals;
using test::AiFakes;
using test::FakeReply;

namespace {

using Result = std::expected<net::HttpResponse, net::HttpError>;

// Collects the answers of start_call; counts them to catch a second one.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result> got;

    net::CallDone sink() {
        // The callback keeps a pointer to this object, which must therefore outlive the call: wait
        // for the answer before leaving the test.
        return [this](Result r) {
            std::lock_guard lock(mu);
            got.push_back(std::move(r));
            // Notifying under the lock keeps a waiter from returning, and perhaps destroying cv,
            // before notify_all is done.
            cv.notify_all();
        };
    }
    void wait_for_count(std::size_t n) {
        std::unique_lock lock(mu);
        // Satisfied by n or more, so a surplus answer passes here and is left to the exact size
        // checks in the tests.
        cv.wait(lock, [&] { return got.size() >= n; });
    }
};

net::HttpRequest get(const AiFakes& fakes, const std::string& path) {
    net::HttpRequest r;
    r.url = fakes.url() + path;
    return r;
}

FakeReply silent_stream() {
    FakeReply r;
    r.content_type = "text/event-stream";
    r.chunks = {"data: first\n\n"};
    // The connection stays open after the one chunk, so a call on it has to end by refusal, time
    // limit or cancellation.
    r.silent = true;
    return r;
}

FakeReply text_reply(std::string body, std::chrono::milliseconds delay = 0ms) {
    FakeReply r;
    r.body = std::move(body);
    r.content_type = "text/plain";
    r.delay = delay;
    return r;
}

}  // namespace

TEST(Executor, AnswersEachCallExactlyOnceWithItsBody) {
    AiFakes fakes;
    fakes.route("GET", "/hello", {text_reply("hello")});
    fakes.route("POST", "/echo", {text_reply("posted")});
    Answers answers;
    auto h = net::start_call(net::ai_client(), get(fakes, "/hello"), answers.sink());
    net::HttpRequest post = get(fakes, "/echo");
    post.method = "POST";
    post.body = "payload";
    post.headers = {{"Content-Type", "text/plain"}};
    auto r = net::await_call(net::ai_client(), post);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "posted");
    answers.wait_for_count(1);
    h->cancel();  // too late: changes nothing
    // One more full exchange gives a wrong second answer to the first call time to show up before
    // the count is checked.
    auto again = net::await_call(net::ai_client(), get(fakes, "/hello"));
    ASSERT_TRUE(again);
    std::lock_guard lock(answers.mu);
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_TRUE(answers.got[0]);
    EXPECT_EQ(answers.got[0]->body, "hello");
    // The started call and the awaited one run at once, so the server may see either first.
    const auto seen = fakes.requests();
    const auto echo = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/echo"; });
    ASSERT_NE(echo, seen.end());
    EXPECT_EQ(echo->body, "payload");
}

TEST(Executor, RefusesOtherSchemesAndReportsRefusalsOfTheCallbacks) {
    AiFakes fakes;
    fakes.route("GET", "/stream", {silent_stream()});
    fakes.route("GET", "/hello", {text_reply("hello")});

    auto file = net::await_call(net::ai_client(), net::HttpRequest{.url = "file:///etc/passwd"});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, net::HttpError::Kind::Builder);

    net::HttpRequest head = get(fakes, "/hello");
    // A string returned from on_response or on_data ends the call and becomes its error text;
    // nullopt lets it go on.
    head.on_response = [](const net::HttpResponse& r) -> std::optional<std::string> {
        return "status " + std::to_string(r.status);
    };
    auto refused = net::await_call(net::ai_client(), head);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::HttpError::Kind::Refused);
    EXPECT_EQ(refused.error().text, "status 200");

    // A stream whose reader gives up ends at once, although the server never closes it.
    net::HttpRequest stream = get(fakes, "/stream");
    std::string seen;
    stream.on_data = [&](std::string_view d) -> std::optional<std::string> {
        seen += d;
        return "line too long";
    };
    auto ended = net::await_call(net::ai_client(), stream);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, net::HttpError::Kind::Refused);
    EXPECT_EQ(ended.error().text, "line too long");
    EXPECT_EQ(seen, "data: first\n\n");
}

TEST(Executor, CancelEndsACallInEveryState) {
    AiFakes fakes;
    fakes.route("GET", "/early", {text_reply("early", 60s)});
    fakes.route("GET", "/late", {text_reply("late", 60s)});
    fakes.route("GET", "/stream", {silent_stream()});

    // Before the loop has even taken it.
    Answers early;
    // The handle is a temporary that dies with this statement; the answer arrives regardless.
    net::start_call(net::ai_client(), get(fakes, "/early"), early.sink())->cancel();
    early.wait_for_count(1);

    // Connected, waiting for the head.
    Answers waiting;
    // The server must have seen the request before the cancel, otherwise this would repeat the
    // case above. The second cancel must not add a second answer.
    auto h = net::start_call(net::ai_client(), get(fakes, "/late"), waiting.sink());
    while (fakes.count("/late") < 1) std::this_thread::sleep_for(5ms);
    h->cancel();
    h->cancel();
    waiting.wait_for_count(1);

    // Streaming: the first piece came, then nothing.
    Answers streaming;
    std::promise<void> first;
    net::HttpRequest s = get(fakes, "/stream");
    // set_value throws when called twice, hence the flag, which mutable allows the lambda to
    // change.
    s.on_data = [&, once = false](std::string_view) mutable -> std::optional<std::string> {
        if (!once) first.set_value();
        once = true;
        return std::nullopt;
    };
    auto sh = net::start_call(net::ai_client(), s, streaming.sink());
    first.get_future().wait();
    sh->cancel();
    streaming.wait_for_count(1);

    for (Answers* a : {&early, &waiting, &streaming}) {
        std::lock_guard lock(a->mu);
        ASSERT_EQ(a->got.size(), 1u);
        ASSERT_FALSE(a->got[0]);
        EXPECT_EQ(a->got[0].error().kind, net::HttpError::Kind::Cancelled);
    }
}

TEST(Executor, AwaitEndsWhenItsTokenIsCancelledFromAnotherThread) {
    AiFakes fakes;
    fakes.route("GET", "/stream", {silent_stream()});
    net::CancelToken token;
    std::atomic<bool> streaming = false;
    net::HttpRequest s = get(fakes, "/stream");
    s.on_data = [&](std::string_view) -> std::optional<std::string> {
        // Releases the canceller thread, so the token is cancelled while the stream is running and
        // not before.
        streaming = true;
        return std::nullopt;
    };
    std::thread canceller([&] {
        while (!streaming) std::this_thread::sleep_for(2ms);
        token.cancel();
    });
    auto r = net::await_call(net::ai_client(), s, &token);
    // Joined before the assertions: ASSERT leaves the function, and destroying a joinable thread
    // terminates the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::HttpError::Kind::Cancelled);

    // An already cancelled token sends nothing.
    auto none = net::await_call(net::ai_client(), get(fakes, "/stream"), &token);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, net::HttpError::Kind::Cancelled);
    EXPECT_EQ(fakes.count("/stream"), 1u);
}

TEST(Executor, ASilentStreamEndsAtItsReadLimit) {
    AiFakes fakes;
    fakes.route("GET", "/stream", {silent_stream()});
    net::HttpRequest s = get(fakes, "/stream");
    // The first piece still comes through; then 300 ms without another end the call.
    s.read_timeout = 300ms;
    std::string seen;
    s.on_data = [&](std::string_view d) -> std::optional<std::string> {
        seen += d;
        return std::nullopt;
    };
    auto r = net::await_call(net::ai_client(), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::HttpError::Kind::Timeout);
    EXPECT_EQ(seen, "data: first\n\n");
}

TEST(Executor, ManyTransfersRunTogetherAndASlowOneHoldsUpNoOther) {
    AiFakes fakes;
    fakes.route("GET", "/slow", {text_reply("slow", 60s)});
    for (int i = 0; i < 24; ++i) fakes.route("GET", "/n" + std::to_string(i), {text_reply(std::to_string(i))});
    Answers slow;
    auto slow_handle = net::start_call(net::ai_client(), get(fakes, "/slow"), slow.sink());

    std::vector<std::thread> waiters;
    // Sized in advance, so the threads write to separate elements and the vector does not
    // reallocate under them.
    std::vector<Result> results(24);
    for (int i = 0; i < 24; ++i)
        waiters.emplace_back([&, i] { results[i] = net::await_call(net::ai_client(), get(fakes, "/n" + std::to_string(i))); });
    for (auto& t : waiters) t.join();
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().text;
        EXPECT_EQ(results[i]->body, std::to_string(i));
    }
    {
        std::lock_guard lock(slow.mu);
        // The slow call began first and is still open after the 24 others have finished.
        EXPECT_TRUE(slow.got.empty());
    }
    slow_handle->cancel();
    // The answer has to be in before slow goes out of scope, since the sink still points to it.
    slow.wait_for_count(1);
}

TEST(Executor, CancelTokenWakesWaitsAndRunsItsCallbacksOnce) {
    net::CancelToken token;
    int runs = 0, dropped_runs = 0;
    // on_cancel returns a registration; resetting it, as done with dropped, withdraws the
    // callback.
    auto kept = token.on_cancel([&] { ++runs; });
    auto dropped = token.on_cancel([&] { ++dropped_runs; });
    dropped.reset();
    std::thread t([&] { token.cancel(); });
    // True means cancelled, whether that happens during the wait or came before it. The 60 s are
    // an upper bound that a working token does not reach.
    EXPECT_TRUE(token.wait_for(60s));
    // The counters are plain ints, so they are read after the join has made the thread's writes
    // visible.
    t.join();
    token.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dropped_runs, 0);
    int late = 0;
    // On a token that is already cancelled the callback runs at once, during the registration.
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);

    net::CancelToken quiet;
    EXPECT_FALSE(quiet.wait_for(1ms));
}

// Shutting the loop down is for good, so it runs in a process of its own.
TEST(ExecutorDeathTest, ShutdownEndsASilentStreamAndRefusesNewCalls) {
    // This style starts the test binary anew for the child. A mere fork would copy the calling
    // thread alone, without any loop thread that earlier tests had started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 if both calls ended as Cancelled and the server
    // saw a single request, so the late call was not sent.
    EXPECT_EXIT(
        {
            AiFakes fakes;
            fakes.route("GET", "/stream", {silent_stream()});
            std::atomic<bool> streaming = false;
            net::HttpRequest s = get(fakes, "/stream");
            s.on_data = [&](std::string_view) -> std::optional<std::string> {
                streaming = true;
                return std::nullopt;
            };
            std::thread closer([&] {
                while (!streaming) std::this_thread::sleep_for(2ms);
                // Called from a second thread, because the first is blocked in await_call until
                // the shutdown ends its stream.
                net::shutdown_executor();
            });
            auto r = net::await_call(net::ai_client(), s);
            closer.join();
            auto late = net::await_call(net::ai_client(), get(fakes, "/stream"));
            const bool ok = !r && r.error().kind == net::HttpError::Kind::Cancelled && !late &&
                            late.error().kind == net::HttpError::Kind::Cancelled && fakes.count("/stream") == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
