/*
 * Builds Book values from SQLite rows. The readers that book_from_row uses check a column's
 * storage class before converting it, and they are called by fixed position, so the indexes there
 * and k_book_columns have to change together. select_book_by_id runs the query on a database the
 * caller has already locked, while book_by_id goes through Core::with_db and turns a missing row
 * into a Failure.
 */
#include "core/book.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/core.h"

namespace orvel::core {

namespace {

std::string text_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t != ColumnType::Text) wrong_column_type(col, t);
    return r.text(col);
}

std::optional<std::string> opt_text_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Text) wrong_column_type(col, t);
    return r.text(col);
}

}  // namespace

void wrong_column_type(int col, ColumnType t) {
    // Indexed by the numeric value of ColumnType, so the order here must match the enum's.
    static constexpr const char* names[] = {"Integer", "Real", "Text", "Blob", "Null"};
    throw DbError(fmt::format("Invalid column type {} at index: {}", names[static_cast<int>(t)], col));
}

std::int64_t int_column(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t != ColumnType::Integer) wrong_column_type(col, t);
    return r.int64(col);
}

std::optional<std::int64_t> opt_int_column(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Integer) wrong_column_type(col, t);
    return r.int64(col);
}

double real_column(const Statement& r, int col) {
    auto t = r.column_type(col);
    // SQLite can hold a whole number as Integer, so a volume stored as 3 is read as 3.0 instead of
    // being refused.
    if (t == ColumnType::Integer) return static_cast<double>(r.int64(col));
    if (t != ColumnType::Real) wrong_column_type(col, t);
    return r.real(col);
}

std::optional<double> opt_real_column(const Statement& r, int col) {
    if (r.column_type(col) == ColumnType::Null) return std::nullopt;
    return real_column(r, col);
}

std::string_view column_text_view(const Statement& st, int col) {
    // The text call comes first because it may convert the value to UTF-8, and the byte count then
    // describes the converted text. SQL NULL gives an empty view, just as empty text does.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
}

Book book_from_row(const Statement& r) {
    Book b;
    b.id = text_at(r, 0);
    b.path = text_at(r, 1);
    b.title = text_at(r, 2);
    b.author = opt_text_at(r, 3);
    b.series = opt_text_at(r, 4);
    b.volume = opt_real_column(r, 5);
    b.format = text_at(r, 6);
    b.kind = text_at(r, 7);
    b.size = int_column(r, 8);
    b.added_at = int_column(r, 9);
    b.last_opened = opt_int_column(r, 10);
    b.progress = real_column(r, 11);
    b.position = opt_text_at(r, 12);
    // Any non-zero integer counts as true; a NULL flag is a wrong type and throws.
    b.finished = int_column(r, 13) != 0;
    b.favorite = int_column(r, 14) != 0;
    b.shelf = opt_text_at(r, 15);
    return b;
}

std::optional<Book> select_book_by_id(Database& db, std::string_view id) {
    static const std::string sql = fmt::format("SELECT {} FROM books WHERE id = ?1", k_book_columns);
    auto st = db.prepare_cached(sql);
    // Bind parameters count from 1, while result columns count from 0.
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return book_from_row(*st);
}

Book book_by_id(Core& core, std::string_view id) {
    auto book = core.with_db([&](Database& db) { return select_book_by_id(db, id); });
    if (!book) throw Failure("book not found");
    return std::move(*book);
}

}  // namespace orvel::core
