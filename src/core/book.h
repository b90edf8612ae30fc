#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// Puts v into the given order (a permutation of its positions) in place, moving each entry
// along the permutation's cycles; the order is consumed.
template <class T>
void apply_order(std::vector<T>& v, std::vector<std::uint32_t>& order) {
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        T held = std::move(v[start]);
        std::uint32_t at = start;
        while (order[at] != start) {
            const std::uint32_t from = order[at];
            v[at] = std::move(v[from]);
            order[at] = at;
            at = from;
        }
        v[at] = std::move(held);
        order[at] = at;
    }
}

// What every query reading a Book selects, in the order book_from_row reads it.
inline constexpr std::string_view k_book_columns =
    "id, path, title, author, series, volume, format, kind, size, added_at, last_opened, progress, position, "
    "finished, favorite, shelf";

// Maps a row whose first 16 columns are k_book_columns. A column of the wrong storage class
// throws DbError naming its position.
Book book_from_row(const Statement& row);

// The caller holds the database mutex. No row is nothing, not an error.
std::optional<Book> select_book_by_id(Database& db, std::string_view id);

// Takes the database mutex for the one query; fails with "book not found". Must not be
// called while the caller holds the mutex.
Book book_by_id(Core& core, std::string_view id);

// All keys always present, in the record's order; absent values are null.
nlohmann::ordered_json serialize_book(const Book& book);
nlohmann::ordered_json serialize_book_list_item(const BookListItem& item);
// JSON arrays of the above, in the list's order.
nlohmann::ordered_json serialize_books(const std::vector<Book>& books);
nlohmann::ordered_json serialize_book_list_items(const std::vector<BookListItem>& items);

// The same arrays written straight as compact JSON text, byte for byte what dumping the trees
// above gives the interface (UTF-8 kept, invalid UTF-8 replaced by U+FFFD). Large lists are
// answered this way: no tree of one object per book is built. The bytes are what
// app::json_text_answer carries without copying them.
using JsonBytes = std::vector<std::uint8_t>;
JsonBytes books_json_text(const std::vector<Book>& books);
JsonBytes book_list_items_json_text(const std::vector<BookListItem>& items);

}  // namespace orvel::core
