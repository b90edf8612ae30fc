/*
 * Writes book rows into the library database and turns query results into JSON or maps that a test
 * can compare. The overload taking a Core borrows the connection through with_db and passes it to
 * the one taking a Database, which does the insert. rows_of is the shared reader beneath the
 * header's query templates.
 */
#include "catalogue.h"

#include <nlohmann/json.hpp>

namespace orvel::test {

void insert_book(core::Core& core, const BookRow& book) {
    core.with_db([&](core::Database& db) { insert_book(db, book); });
}

void insert_book(core::Database& db, const BookRow& b) {
    // Values bind by position: the column list, the nineteen placeholders and the bind_all
    // arguments must keep the same order.
    db.prepare("INSERT INTO books (id, path, folder, title, author, series, volume, format, kind, size, added_at, "
               "last_opened, progress, finished, rating, secret, hidden, deleted_at, shelf) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)")
        .bind_all(b.id, b.path, b.folder, b.title.value_or(b.id), b.author, b.series, b.volume, b.format, b.kind,
                  b.size, b.added_at.value_or(1), b.last_opened, b.progress, b.finished, b.rating, b.secret, b.hidden,
                  b.deleted_at, b.shelf)
        .run();
}

// Steps the statement to its end, so parameters must be bound before the call.
nlohmann::json rows_of(core::Statement& st) {
    nlohmann::json out = nlohmann::json::array();
    while (st.step()) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < st.column_count(); ++c) {
            // SQLite types each cell, not the column, so the type is asked anew in every row: one
            // column may give 1 and then "1".
            switch (st.column_type(c)) {
                case core::ColumnType::Null: row.push_back(nullptr); break;
                case core::ColumnType::Integer: row.push_back(st.int64(c)); break;
                case core::ColumnType::Real: row.push_back(st.real(c)); break;
                case core::ColumnType::Text: row.push_back(st.text(c)); break;
                case core::ColumnType::Blob: {
                    auto b = st.blob(c);
                    row.push_back("blob:" + std::string(b.begin(), b.end()));
                    break;
                }
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

nlohmann::json first_row(const nlohmann::json& rows) { return rows.empty() ? nlohmann::json() : rows[0]; }

std::map<std::string, ScannedRow> book_rows(core::Core& core) {
    return core.with_db([](core::Database& db) {
        std::map<std::string, ScannedRow> out;
        auto st = db.prepare("SELECT path, id, COALESCE(folder, ''), title, size, hidden FROM books");
        while (st.step())
            out[st.text(0)] =
                ScannedRow{st.text(1), st.text(2), st.text(3), st.int64(4), static_cast<int>(st.int64(5))};
        return out;
    });
}

}  // namespace orvel::test
