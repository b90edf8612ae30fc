#pragma once
#include <cstdint>

namespace orvel::annotations {

// One word's review state as stored in annot_vocab.
struct ReviewState {
    double interval_days = 0;
    double ease = 2.5;
    std::int64_t reps = 0;
};

struct ScheduledReview {
    ReviewState next;
    std::int64_t delay_ms = 0;  // from the review until the word is due again
};

// The next review of a word graded 0 (again), 1 (good) or 2 and above (easy). Pure.
ScheduledReview schedule_next_review(const ReviewState& current, std::uint8_t grade);

}  // namespace orvel::annotations
