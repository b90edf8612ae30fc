/*
 * Builds the SQL conditions that leave secret books out of lists, choosing the locked or unlocked
 * text by one process-wide atomic flag.
 */
#include "core/visibility.h"

#include <atomic>

#include <fmt/format.h>

namespace orvel::core {

namespace {

std::atomic<bool> g_unlocked{false};

constexpr std::string_view k_trashed_books = "hidden = 0 AND deleted_at IS NOT NULL";

// Over `books` itself the secret mark is read from the row; other tables look the book up.
std::string locked(std::string_view books) {
    return fmt::format("{} AND secret = 0 AND id NOT IN ({})", books, k_secret_collection_books);
}

}  // namespace

bool secret_unlocked() { return g_unlocked.load(std::memory_order_relaxed); }
void set_secret_unlocked(bool unlocked) { g_unlocked.store(unlocked, std::memory_order_relaxed); }

std::string_view visible_books_filter(bool unlocked) {
    // Built on the first call and kept until the process ends, so the returned view stays valid in
    // both cases.
    static const std::string when_locked = locked(k_shelved_books);
    return unlocked ? k_shelved_books : when_locked;
}
std::string_view visible_books_filter() { return visible_books_filter(secret_unlocked()); }

std::string_view trashed_books_filter(bool unlocked) {
    static const std::string when_locked = locked(k_trashed_books);
    return unlocked ? k_trashed_books : when_locked;
}
std::string_view trashed_books_filter() { return trashed_books_filter(secret_unlocked()); }

// The column name is pasted into the SQL as it stands. While locked, a row whose id is NULL fails
// the condition once a secret book exists, because NULL NOT IN a non-empty list is NULL.
std::string secret_books_filter(std::string_view id_column) {
    if (secret_unlocked()) return "1 = 1";
    return fmt::format("{} NOT IN (SELECT id FROM books WHERE secret = 1 UNION {})", id_column,
                       k_secret_collection_books);
}

}  // namespace orvel::core
