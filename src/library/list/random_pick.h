#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/book.h"

namespace orvel::library {

// One xorshift64 step; the random pick draws its offset from it.
constexpr std::uint64_t xorshift64(std::uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// An unfinished visible book not in `exclude`, at the offset `seed` draws among them; nothing
// when no book is left. The caller holds the database mutex.
std::optional<core::BookListItem> pick_random_book(core::Database& db, const std::vector<std::string>& exclude,
                                                   std::uint64_t seed);

}  // namespace orvel::library
