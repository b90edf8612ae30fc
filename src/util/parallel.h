#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace orvel::util {

// How many parts a long job is split into on this machine: the processors, at most `most`.
inline std::size_t parallel_parts(std::size_t most) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores, 1, std::max<std::size_t>(most, 1));
}

// Runs job(0) … job(n - 1) at once, job 0 on the calling thread, and returns when all have
// ended. The first exception (by job number) is rethrown after every job has ended; a thread
// that cannot be started runs its job on the calling thread instead.
inline void run_parallel(std::size_t n, const std::function<void(std::size_t)>& job) {
    std::vector<std::exception_ptr> errors(n);
    auto run = [&](std::size_t k) {
        try {
            job(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    std::vector<std::size_t> left;
    for (std::size_t k = 1; k < n; ++k) {
        try {
            threads.emplace_back(run, k);
        } catch (const std::system_error&) {
            left.push_back(k);
        }
    }
    if (n > 0) run(0);
    for (const std::size_t k : left) run(k);
    for (auto& t : threads) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// A stable sort of v in up to `parts` pieces at once, merged pairwise: equal elements keep
// their order, exactly as std::stable_sort keeps it. Short ranges are sorted in one piece.
template <class T, class Less>
void parallel_stable_sort(std::vector<T>& v, Less less, std::size_t parts = parallel_parts(4)) {
    constexpr std::size_t k_min_piece = 8192;
    parts = std::min(parts, std::max<std::size_t>(1, v.size() / k_min_piece));
    if (parts <= 1) {
        std::stable_sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k) bounds[k] = v.size() * k / parts;
    run_parallel(parts, [&](std::size_t k) {
        std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
                         v.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]), less);
    });
    // Neighbouring pieces are merged, the merges of one round at once, until one is left.
    while (bounds.size() > 2) {
        std::vector<std::size_t> next;
        next.reserve(bounds.size() / 2 + 2);
        const std::size_t merges = (bounds.size() - 1) / 2;
        run_parallel(merges, [&](std::size_t m) {
            const auto at = [&](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(bounds[i]); };
            std::inplace_merge(at(2 * m), at(2 * m + 1), at(2 * m + 2), less);
        });
        for (std::size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
        if (next.back() != bounds.back()) next.push_back(bounds.back());
        bounds = std::move(next);
    }
}

}  // namespace orvel::util
