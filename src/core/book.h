#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace orvel::core {

class Core;

// One catalogued book as the library commands answer it.
struct Book {
    std::string id;
    std::string path;
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<double> volume;
    std::string format;
    std::string kind;
    std::int64_t size = 0;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_opened;
    double progress = 0;
    std::optional<std::string> position;
    bool finished = false;
    bool favorite = false;
    std::optional<std::string> shelf;
};

// A library list entry: the book and the extras the list adds.
struct BookListItem {
    Book book;
    std::int64_t rating = 0;
    std::vector<std::string> tags;
    bool is_new = false;
    bool secret = false;
    std::optional<std::int64_t> deleted_at;
};

// What every query reading a Book selects, in the order book_from_row reads it.
inline constexpr std::string_view k_book_columns =
    "id, path, title, author, series, volume, format, kind, size, added_at, last_opened, progress, position, "
    "finished, favorite, shelf";

// Maps a row whose first 16 columns are k_book_columns. A column of the wrong storage class
// throws DbError naming its position.
Book book_from_row(const Statement& row);

// The checked reads book_from_row makes of one column: a wrong storage class throws DbError
// naming the position, as wrong_column_type does; a null optional column is nothing.
[[noreturn]] void wrong_column_type(int col, ColumnType t);
std::int64_t int_column(const Statement& row, int col);
std::optional<std::int64_t> opt_int_column(const Statement& row, int col);
double real_column(const Statement& row, int col);
std::optional<double> opt_real_column(const Statement& row, int col);
// The text of a column of the current row, valid until the statement steps again.
std::string_view column_text_view(const Statement& row, int col);

// The caller holds the database mutex. No row is nothing, not an error.
std::optional<Book> select_book_by_id(Database& db, std::string_view id);

// Takes the database mutex for the one query; fails with "book not found". Must not be
// called while the caller holds the mutex.
Book book_by_id(Core& core, std::string_view id);

}  // namespace orvel::core
