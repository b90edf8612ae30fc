#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/book_rows.h"

namespace orvel::library {

// The text ready for a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

// Whether the order is descending: "desc" or "asc" exactly, else the key's default.
bool parse_book_sort(std::string_view sort, std::string_view order);

enum class SearchKind { None, Chosung, Text };

// The statement of a list, its rows in rowid order: fixed text chosen by the private shelf's
// state, filter and kind of search. more_columns (", a, b") are selected after the book's own;
// a part's statement reads only the rowids from ?2 to ?3.
std::string book_list_sql(bool unlocked, std::string_view filter, SearchKind search,
                          std::string_view more_columns = {}, bool part = false);

// The least and greatest rowid of `books`; nothing for an empty table.
std::optional<std::pair<std::int64_t, std::int64_t>> book_rowid_range(core::Database& db);

// The visible books that match, read into text; the caller holds the database mutex. With
// extras, each row also gets its rating, secret mark and deletion time, and keeps the texts the
// list's filters look at (tags and newness are the caller's). A long table is read in parts at
// once, on the connection's readers; each of `beside` runs meanwhile on a connection of its own
// (all on `db`, one after another, when it has no readers).
// With `every_shelf` the private shelf's books are read as when it is unlocked.
using BesideRead = std::function<void(core::Database&)>;
void read_book_list_rows(core::BookRows& rows, core::Database& db, std::string_view query, std::string_view filter,
                         bool with_extras, std::span<const BesideRead> beside = {}, bool every_shelf = false);
// The list builder's orders ("title", "author", "added", "recent", "progress"), made in memory
// after the database mutex is released; other keys leave the order as it was read. Filtering
// before the sort gives the same list as filtering after it.
void sort_book_list(core::BookRows& rows, std::string_view sort, bool desc);

// Two rows' titles (or authors, which must not be null) in natural order: -1, 0 or 1, 0 only for
// equal texts. Long lists compare the places found once for their rows (BookRows::title_ranks);
// a few rows out of many compare their texts.
class TextOrder {
public:
    static TextOrder titles(core::BookRows& rows);
    static TextOrder authors(core::BookRows& rows);
    int operator()(std::uint32_t x, std::uint32_t y) const;

private:
    TextOrder(const core::BookRows& rows, core::BookRows::Span core::BookRows::Row::*text_of,
              const std::vector<std::uint32_t>* ranks)
        : rows_(rows), text_of_(text_of), ranks_(ranks) {}
    const core::BookRows& rows_;
    core::BookRows::Span core::BookRows::Row::*text_of_;
    const std::vector<std::uint32_t>* ranks_;
};

// Every visible book with its extras (not its tags or newness), in the sort's default
// direction. The caller holds the database mutex.
core::BookRows::Lease visible_book_rows(core::Database& db, std::string_view sort);

}  // namespace orvel::library
