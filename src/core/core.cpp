/*
 * Keeps loaded books in a list ordered from least to most recently used, guarded by books_mu_.
 * Lookups that count as use move an entry to the back, and inserts drop the front one past the
 * limit. Books are shared, so a dropped one lives on while a caller holds it.
 */
#include "core/core.h"

#include <algorithm>

namespace orvel::core {

std::shared_ptr<formats::LoadedBook> Core::cached_book(std::string_view id) {
    std::lock_guard lock(books_mu_);
    auto it = std::find_if(loaded_books_.begin(), loaded_books_.end(), [&](const auto& e) { return e.first == id; });
    if (it == loaded_books_.end()) return nullptr;
    // With a, b, c, a hit on a leaves b, c, a.
    std::rotate(it, it + 1, loaded_books_.end());
    return loaded_books_.back().second;
}

// Leaves the order alone, so peeking does not delay a book's removal.
std::shared_ptr<formats::LoadedBook> Core::peek_cached_book(std::string_view id) {
    std::lock_guard lock(books_mu_);
    for (const auto& e : loaded_books_)
        if (e.first == id) return e.second;
    return nullptr;
}

void Core::cache_book(std::string id, std::shared_ptr<formats::LoadedBook> book) {
    if (!book) return;
    std::shared_ptr<formats::LoadedBook> dropped;  // released after the lock
    std::lock_guard lock(books_mu_);
    // A duplicate id keeps the book already held, without renewing its place.
    for (const auto& e : loaded_books_)
        if (e.first == id) return;
    loaded_books_.emplace_back(std::move(id), std::move(book));
    if (loaded_books_.size() > k_loaded_book_cache_size) {
        dropped = std::move(loaded_books_.front().second);
        loaded_books_.erase(loaded_books_.begin());
    }
}

void Core::evict_book(std::string_view id) {
    // Declared before the lock, so the books are released after it.
    std::vector<std::shared_ptr<formats::LoadedBook>> dropped;
    std::lock_guard lock(books_mu_);
    for (auto it = loaded_books_.begin(); it != loaded_books_.end();) {
        if (it->first == id) {
            dropped.push_back(std::move(it->second));
            it = loaded_books_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> Core::cached_book_ids() {
    std::lock_guard lock(books_mu_);
    std::vector<std::string> out;
    for (const auto& e : loaded_books_) out.push_back(e.first);
    return out;
}

}  // namespace orvel::core
