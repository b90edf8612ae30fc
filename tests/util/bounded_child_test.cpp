#include "util/bounded_child.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

using namespace orvel::util;
using namespace std::chrono_literals;

TEST(BoundedChild, AnswersOrStopsAtItsLimits) {
    const ChildLimits tight{300ms, 256ull * 1024 * 1024, 1024 * 1024};
    const ChildLimits small_memory{5s, 64ull * 1024 * 1024, 1024 * 1024};
    int other_pipe[2];
    ASSERT_EQ(pipe(other_pipe), 0);
    struct Case {
        const char* what;
        std::function<std::string()> work;
        std::optional<std::string> answer;
        ChildFailure failure;
        ChildLimits limits;
    } cases[] = {
        {"an answer", [] { return std::string("hello\0world", 11); }, std::string("hello\0world", 11), {}, tight},
        {"an empty answer", [] { return std::string(); }, std::string(), {}, tight},
        {"an answer larger than the pipe", [] { return std::string(900 * 1024, 'x'); }, std::string(900 * 1024, 'x'), {}, tight},
        {"past the deadline",
         [] {
             for (;;) std::this_thread::sleep_for(10ms);
             return std::string();
         },
         std::nullopt, ChildFailure::deadline, tight},
        {"past the memory ceiling",
         [] {
             std::vector<std::string> held;
             for (;;) held.emplace_back(16 * 1024 * 1024, 'm');
             return std::string();
         },
         std::nullopt, ChildFailure::memory, small_memory},
        {"an answer past its cap", [] { return std::string(2 * 1024 * 1024, 'x'); }, std::nullopt, ChildFailure::answer_too_large, tight},
        {"a throw", []() -> std::string { throw std::runtime_error("no"); }, std::nullopt, ChildFailure::failed, tight},
        // A library that gives up calls exit(): the exit handlers of this process must not run
        // in the child, and the child ends as failed.
        {"an exit()",
         []() -> std::string {
             std::exit(0);
             return "unreachable";
         },
         std::nullopt, ChildFailure::failed, tight},
        {"a crash", []() -> std::string { std::abort(); }, std::nullopt, ChildFailure::failed, tight},
        // A pipe another thread's child holds open would keep its parent waiting: the child
        // keeps only its own.
        {"the parent's other descriptors",
         [fd = other_pipe[1]] { return std::string(fcntl(fd, F_GETFD) == -1 ? "closed" : "open"); },
         std::string("closed"), {}, tight},
        {"an address space request past its cap",
         [] {
             void* p = mmap(nullptr, 3400ull * 1024 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return std::string(p == MAP_FAILED ? "refused" : "granted");
         },
         std::string("refused"), {}, ChildLimits{5s, 256ull * 1024 * 1024, 1024, 0ms, 1024ull * 1024 * 1024}},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        ChildOutcome out = run_in_bounded_child(c.work, c.limits);
        EXPECT_EQ(out.answer, c.answer) << c.what;
        if (!c.answer) EXPECT_EQ(out.failure, c.failure) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limits.deadline + 2s) << c.what;
    }
    close(other_pipe[0]);
    close(other_pipe[1]);
}

// Work that reports as it goes: every piece reaches the parent in order while the child still
// runs, and a child that falls silent is stopped at the silence limit, not the deadline.
TEST(BoundedChild, StreamedOutputArrivesAsItIsSent) {
    ChildLimits limits{30s, 256ull * 1024 * 1024, 1024 * 1024, 5s, 0};
    // The child sends its second piece only once the parent has shown it received the first.
    orvel::test::TempDir dir;
    const auto seen = dir.path() / "seen";
    std::string got;
    ChildOutcome out = run_streaming_in_bounded_child(
        [&seen](const ChildSend& send) {
            send("one;");
            while (!std::filesystem::exists(seen)) std::this_thread::sleep_for(5ms);
            send("two");
        },
        [&](std::string_view piece) {
            got += piece;
            if (got == "one;") std::ofstream(seen).put('1');
        },
        limits);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(*out.answer, "");
    EXPECT_EQ(got, "one;two");

    limits.silence = 300ms;
    got.clear();
    const auto started = std::chrono::steady_clock::now();
    out = run_streaming_in_bounded_child(
        [](const ChildSend& send) {
            send("x");
            for (;;) std::this_thread::sleep_for(10ms);
        },
        [&](std::string_view piece) { got += piece; }, limits);
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(out.failure, ChildFailure::deadline);
    EXPECT_EQ(got, "x");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Children forked while other threads allocate, as a scan's or a server's threads do while a
// document converts: every one answers (under the address sanitizer such a child can find an
// allocator lock held for ever, one in some tens here).
TEST(BoundedChild, AnswersWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i)
        busy.emplace_back([&stop] {
            while (!stop) {
                std::vector<std::string> held;
                for (int k = 0; k < 100; ++k) held.emplace_back(64 + k * 13, 'x');
            }
        });
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        const ChildOutcome out = run_in_bounded_child(
            [] {
                std::vector<std::string> made;
                for (int k = 0; k < 2000; ++k) made.emplace_back(64 + k, 'y');
                return std::string("done");
            },
            // Time enough for a fork on a loaded machine; a child stuck on a lock never answers.
            ChildLimits{5s});
        if (out.answer == std::optional<std::string>("done")) ++answered;
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(answered, 40);
}
