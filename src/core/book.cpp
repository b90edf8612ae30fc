#include "core/book.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/core.h"

namespace orvel::core {

namespace {

using nlohmann::ordered_json;

[[noreturn]] void wrong_type(int col, ColumnType t) {
    static constexpr const char* names[] = {"Integer", "Real", "Text", "Blob", "Null"};
    throw DbError(fmt::format("Invalid column type {} at index: {}", names[static_cast<int>(t)], col));
}

std::string text_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t != ColumnType::Text) wrong_type(col, t);
    return r.text(col);
}

std::optional<std::string> opt_text_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Text) wrong_type(col, t);
    return r.text(col);
}

std::int64_t int_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t != ColumnType::Integer) wrong_type(col, t);
    return r.int64(col);
}

std::optional<std::int64_t> opt_int_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Integer) wrong_type(col, t);
    return r.int64(col);
}

std::optional<double> opt_real_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t == ColumnType::Integer) return static_cast<double>(r.int64(col));
    if (t != ColumnType::Real) wrong_type(col, t);
    return r.real(col);
}

double real_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Integer) return static_cast<double>(r.int64(col));
    if (t != ColumnType::Real) wrong_type(col, t);
    return r.real(col);
}

ordered_json number(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

template <class T>
ordered_json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, double>) return number(*v);
    else return *v;
}

void write_book(ordered_json& j, const Book& b) {
    j["id"] = b.id;
    j["path"] = b.path;
    j["title"] = b.title;
    j["author"] = optional_value(b.author);
    j["series"] = optional_value(b.series);
    j["volume"] = optional_value(b.volume);
    j["format"] = b.format;
    j["kind"] = b.kind;
    j["size"] = b.size;
    j["addedAt"] = b.added_at;
    j["lastOpened"] = optional_value(b.last_opened);
    j["progress"] = number(b.progress);
    j["position"] = optional_value(b.position);
    j["finished"] = b.finished;
    j["favorite"] = b.favorite;
    j["shelf"] = optional_value(b.shelf);
}

}  // namespace

Book book_from_row(const Statement& r) {
    Book b;
    b.id = text_at(r, 0);
    b.path = text_at(r, 1);
    b.title = text_at(r, 2);
    b.author = opt_text_at(r, 3);
    b.series = opt_text_at(r, 4);
    b.volume = opt_real_at(r, 5);
    b.format = text_at(r, 6);
    b.kind = text_at(r, 7);
    b.size = int_at(r, 8);
    b.added_at = int_at(r, 9);
    b.last_opened = opt_int_at(r, 10);
    b.progress = real_at(r, 11);
    b.position = opt_text_at(r, 12);
    b.finished = int_at(r, 13) != 0;
    b.favorite = int_at(r, 14) != 0;
    b.shelf = opt_text_at(r, 15);
    return b;
}

std::optional<Book> select_book_by_id(Database& db, std::string_view id) {
    static const std::string sql = fmt::format("SELECT {} FROM books WHERE id = ?1", k_book_columns);
    auto st = db.prepare_cached(sql);
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return book_from_row(*st);
}

Book book_by_id(Core& core, std::string_view id) {
    auto book = core.with_db([&](Database& db) { return select_book_by_id(db, id); });
    if (!book) throw Failure("book not found");
    return std::move(*book);
}

nlohmann::ordered_json serialize_book(const Book& book) {
    ordered_json j = ordered_json::object();
    write_book(j, book);
    return j;
}

nlohmann::ordered_json serialize_book_list_item(const BookListItem& item) {
    ordered_json j = ordered_json::object();
    write_book(j, item.book);
    j["rating"] = item.rating;
    j["tags"] = item.tags;
    j["isNew"] = item.is_new;
    j["secret"] = item.secret;
    j["deletedAt"] = optional_value(item.deleted_at);
    return j;
}

ordered_json serialize_books(const std::vector<Book>& books) {
    ordered_json a = ordered_json::array();
    for (const auto& b : books) a.push_back(serialize_book(b));
    return a;
}

ordered_json serialize_book_list_items(const std::vector<BookListItem>& items) {
    ordered_json a = ordered_json::array();
    for (const auto& it : items) a.push_back(serialize_book_list_item(it));
    return a;
}

}  // namespace orvel::core
