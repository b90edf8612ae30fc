#include "util/bounded_child.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace orvel::util;
using namespace std::chrono_literals;

TEST(BoundedChild, AnswersOrStopsAtItsLimits) {
    const ChildLimits tight{300ms, 256ull * 1024 * 1024, 1024 * 1024};
    const ChildLimits small_memory{5s, 64ull * 1024 * 1024, 1024 * 1024};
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
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        ChildOutcome out = run_in_bounded_child(c.work, c.limits);
        EXPECT_EQ(out.answer, c.answer) << c.what;
        if (!c.answer) EXPECT_EQ(out.failure, c.failure) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limits.deadline + 2s) << c.what;
    }
}
