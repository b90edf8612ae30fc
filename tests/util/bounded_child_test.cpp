#include "util/bounded_child.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace orvel::util;
using namespace std::chrono_literals;

TEST(BoundedChild, AnswersOrStopsAtItsLimits) {
    const ChildLimits tight{300ms, 256ull * 1024 * 1024, 1024 * 1024};
    struct Case {
        const char* what;
        std::function<std::string()> work;
        std::optional<std::string> answer;
        ChildFailure failure;
    } cases[] = {
        {"an answer", [] { return std::string("hello\0world", 11); }, std::string("hello\0world", 11), {}},
        {"an empty answer", [] { return std::string(); }, std::string(), {}},
        {"an answer larger than the pipe", [] { return std::string(900 * 1024, 'x'); }, std::string(900 * 1024, 'x'), {}},
        {"past the deadline",
         [] {
             for (;;) std::this_thread::sleep_for(10ms);
             return std::string();
         },
         std::nullopt, ChildFailure::deadline},
        {"past the memory ceiling",
         [] {
             std::vector<std::string> held;
             for (;;) held.emplace_back(16 * 1024 * 1024, 'm');
             return std::string();
         },
         std::nullopt, ChildFailure::memory},
        {"an answer past its cap", [] { return std::string(2 * 1024 * 1024, 'x'); }, std::nullopt, ChildFailure::answer_too_large},
        {"a throw", []() -> std::string { throw std::runtime_error("no"); }, std::nullopt, ChildFailure::failed},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        ChildOutcome out = run_in_bounded_child(c.work, tight);
        EXPECT_EQ(out.answer, c.answer) << c.what;
        if (!c.answer) EXPECT_EQ(out.failure, c.failure) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
    }
}
