#pragma once
// The catalogue as the tests set it up and look at it: book rows written directly, statements
// run on the library database, and rows read back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/core.h"
#include "core/db.h"

namespace orvel::test {

// One book of the catalogue. Every column a test leaves out keeps the value given here.
struct BookRow {
    std::string id;
    std::string path;
    std::optional<std::string> title;  // the id when left out
    std::optional<std::string> series = std::nullopt;
    std::optional<double> volume = std::nullopt;
    std::string kind = "text";
    std::optional<std::int64_t> added_at = std::nullopt;  // 1 when left out
    std::optional<std::int64_t> last_opened = std::nullopt;
    double progress = 0;
    bool finished = false;
    int rating = 0;
    bool secret = false;
    bool hidden = false;
    std::optional<std::int64_t> deleted_at = std::nullopt;
    std::optional<std::string> author = std::nullopt;
    std::optional<std::string> shelf = std::nullopt;
    std::string format = "epub";
    std::optional<std::string> folder = std::nullopt;
    std::int64_t size = 1;
};

void insert_book(core::Core& core, const BookRow& book);
// The same on a connection already held (inside with_db).
void insert_book(core::Database& db, const BookRow& book);

// Runs a statement with its parameters bound in order; without parameters the text may hold
// several statements.
template <class... T>
void exec(core::Core& core, const std::string& sql, const T&... values) {
    core.with_db([&](core::Database& db) {
        if constexpr (sizeof...(T) == 0) db.exec(sql);
        else db.prepare(sql).bind_all(values...).run();
    });
}

// The first column of the first row of a query, as an integer (a count, most often).
template <class... T>
std::int64_t count(core::Core& core, const std::string& sql, const T&... values) {
    return core.with_db([&](core::Database& db) {
        auto st = db.prepare(sql);
        st.bind_all(values...);
        st.step();
        return st.int64(0);
    });
}

// The rows a statement answers, as a JSON array of rows, each an array of its columns typed as
// SQLite stored them; BLOBs as "blob:" and their bytes.
nlohmann::json rows_of(core::Statement& st);

// Every row of a query with its parameters bound in order.
template <class... T>
nlohmann::json query_rows(core::Core& core, const std::string& sql, const T&... values) {
    return core.with_db([&](core::Database& db) {
        auto st = db.prepare(sql);
        st.bind_all(values...);
        return rows_of(st);
    });
}

// The first of the rows, or null when there is none.
nlohmann::json first_row(const nlohmann::json& rows);

// The first row of a query, or null when it answers none.
template <class... T>
nlohmann::json query_row(core::Core& core, const std::string& sql, const T&... values) {
    return first_row(query_rows(core, sql, values...));
}

// What a scan leaves in a book's row.
struct ScannedRow {
    std::string id;
    std::string folder;  // empty for NULL
    std::string title;
    std::int64_t size = 0;
    int hidden = 0;
    bool operator==(const ScannedRow&) const = default;
};

// path -> row of every book.
std::map<std::string, ScannedRow> book_rows(core::Core& core);

}  // namespace orvel::test
