/*
 * Checks that run_parallel runs each index once and reports failures after the jobs end, and that
 * parallel_stable_sort matches std::stable_sort for several sizes and part counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/parallel.h"

using namespace orvel;

TEST(Parallel, EveryJobRunsOnceAndTheFirstFailureIsRethrownAfterAllEnd) {
    std::vector<std::atomic<int>> runs(7);
    util::run_parallel(runs.size(), [&](std::size_t k) { ++runs[k]; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    util::run_parallel(0, [](std::size_t) { FAIL(); });

    std::atomic<int> ended{0};
    try {
        util::run_parallel(5, [&](std::size_t k) {
            ++ended;
            // Two jobs fail, in whichever order the threads reach them, yet the lower index must
            // be the one reported.
            if (k == 1 || k == 3) throw std::runtime_error("job " + std::to_string(k));
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 1");
    }
    // A failure does not cancel the remaining jobs, so the count reaches 5.
    EXPECT_EQ(ended.load(), 5);
}

// Keys with many ties, so a sort that is not stable, or a merge that swaps equal runs, shows.
TEST(Parallel, StableSortGivesStdStableSortsOrderForEverySplit) {
    std::mt19937 random(7);
    for (std::size_t size : {0u, 1u, 8191u, 8192u * 3 + 5, 100000u}) {
        std::vector<std::pair<int, std::size_t>> v(size);
        // The second member records the starting position, which the comparison ignores but the
        // equality check sees, so swapped ties show up.
        for (std::size_t i = 0; i < size; ++i) v[i] = {static_cast<int>(random() % 50), i};
        auto expected = v;
        auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(expected.begin(), expected.end(), less);
        // The size 24581 leaves a remainder for each part count above 1, which gives runs of
        // unequal length.
        for (std::size_t parts : {1u, 2u, 3u, 5u, 8u}) {
            auto got = v;
            util::parallel_stable_sort(got, less, parts);
            EXPECT_EQ(got, expected) << size << " in " << parts;
        }
    }
}
