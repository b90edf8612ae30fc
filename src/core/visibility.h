#pragma once
#include <string>
#include <string_view>

namespace orvel::core {

// The private shelf's state for this process: locked at every start, never stored.
bool secret_unlocked();
void set_secret_unlocked(bool unlocked);

// Books on the shelves, secret or not: neither hidden nor in the trash. The partial index
// idx_books_series_new is made over exactly this text.
inline constexpr std::string_view k_shelved_books = "hidden = 0 AND deleted_at IS NULL";

// The ids of the books in private collections, as a statement.
inline constexpr std::string_view k_secret_collection_books =
    "SELECT cb.book_id FROM collection_books cb JOIN collections c ON c.id = cb.collection_id WHERE c.secret = 1";

// The conditions over `books` of the listed books and of the trash: shelved (or trashed) and,
// while the shelf is locked, neither secret nor in a secret collection. Without an argument,
// for the shelf's current state.
std::string_view visible_books_filter(bool unlocked);
std::string_view visible_books_filter();
std::string_view trashed_books_filter(bool unlocked);
std::string_view trashed_books_filter();

// The private shelf's part alone, over a book-id column of any table ("id", "b.id"); always
// true while unlocked.
std::string secret_books_filter(std::string_view id_column);

}  // namespace orvel::core
