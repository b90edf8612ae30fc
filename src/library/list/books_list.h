#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::core {
class Core;
class Database;
struct Book;
struct BookListItem;
class BookRows;
}  // namespace orvel::core

#include <nlohmann/json_fwd.hpp>

namespace orvel::library {

// The private shelf's unlocked flag: false at start, never saved.
extern std::atomic<bool> unlocked_flag;

// The visibility condition over `books` for the flag's current state.
std::string_view visible_books_filter();
std::string_view visible_books_filter(bool unlocked);

// The text ready for a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

// Whether the order is descending: "desc" or "asc" exactly, else the key's default.
bool parse_book_sort(std::string_view sort, std::string_view order);

enum class SearchKind { None, Chosung, Text };

// The statement of a list: fixed text chosen by the flag, filter, kind of search and sort key.
// more_columns (", a, b") are selected after the book's own.
std::string book_list_sql(bool unlocked, std::string_view filter, SearchKind search, std::string_view sort, bool desc,
                          std::string_view more_columns = {});

// The two halves of build_book_list_query: the statement's rows, which need the database
// mutex held, and the in-memory order of "title" and "author", which does not (other keys are
// left as they are). Filtering before the sort gives the same list as filtering after it.
std::vector<core::Book> read_book_list_rows(core::Database& db, std::string_view query, std::string_view filter,
                                            std::string_view sort, bool desc);
void sort_book_list(std::vector<core::Book>& books, std::string_view sort, bool desc);
// The same two halves for a long list read into text. With extras, each row also gets its
// rating, secret mark and deletion time (tags and newness are the caller's). A long table is
// read in parts at once, on the connection's readers; each of `beside` runs meanwhile on a
// connection of its own (all on `db`, one after another, when it has no readers).
using BesideRead = std::function<void(core::Database&)>;
// The least and greatest rowid of `books`; nothing for an empty table.
std::optional<std::pair<std::int64_t, std::int64_t>> book_rowid_range(core::Database& db);
void read_book_list_rows(core::BookRows& rows, core::Database& db, std::string_view query, std::string_view filter,
                         std::string_view sort, bool desc, bool with_extras, std::span<const BesideRead> beside = {});
void sort_book_list(core::BookRows& rows, std::string_view sort, bool desc);
void sort_book_list(std::vector<core::BookListItem>& items, std::string_view sort, bool desc);

// The visible books that match, in the sort's order. The caller holds the database mutex.
std::vector<core::Book> build_book_list_query(core::Database& db, std::string_view query, std::string_view filter,
                                              std::string_view sort, std::string_view order);

}  // namespace orvel::library
