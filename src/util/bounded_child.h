#pragma once
// Work whose cost a file can drive past any reasonable bound (a third-party parser with a
// pathological case) runs in a forked child: the parent waits for its answer up to a deadline
// and a memory ceiling, and kills it past either. The child runs only the given function: it
// must allocate and compute, and touch no lock another thread may hold at the fork.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::util {

struct ChildLimits {
    std::chrono::milliseconds deadline{8'000};
    // What the child may add to the memory it starts with.
    std::size_t max_resident_bytes = 1024ull * 1024 * 1024;
    std::size_t max_answer_bytes = 512ull * 1024 * 1024;
    // When set, also stopped once it has sent nothing for this long (work that reports as it goes).
    std::chrono::milliseconds silence{0};
    // When set, what the child may add to its address space: an allocation past it fails in the
    // child at once, where a library asking for gigabytes would otherwise be granted them.
    std::size_t max_added_address_space = 0;
};

enum class ChildFailure { deadline, memory, answer_too_large, failed };

struct ChildOutcome {
    std::optional<std::string> answer;  // set when the child finished in its limits
    ChildFailure failure = ChildFailure::failed;
};

// Runs `work` in a child process and returns what it returned. A child that throws, crashes,
// ends the process itself (exit() included) or cannot be started is `failed`.
ChildOutcome run_in_bounded_child(const std::function<std::string()>& work, const ChildLimits& limits = {});

// Hands bytes to the parent, from the child, as the work goes.
using ChildSend = std::function<void(std::string_view)>;

// The same for work that reports as it goes: what the child sends reaches `on_output` in the
// parent in order, in pieces cut anywhere, while it runs. The answer is empty when the child
// finished in its limits.
ChildOutcome run_streaming_in_bounded_child(const std::function<void(const ChildSend&)>& work,
                                            const std::function<void(std::string_view)>& on_output,
                                            const ChildLimits& limits = {});

}  // namespace orvel::util
