/*
 * Reads a calibre library's metadata.db through a read-only SQLite connection and returns one
 * record per book. The first query fills a map keyed by calibre's book id, and later passes for
 * files, tags and read marks attach their rows to it, so the book query must run first. Values of
 * an unexpected type mostly end the read with a Failure, while file paths that could lead out of
 * the library are skipped. The read marks are optional and never fail the read.
 */
#include "exchange/calibre_reader.h"

#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "util/failure.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::exchange {

namespace fs = std::filesystem;

namespace {

// sqlite3_close_v2 accepts null and defers the close while statements are still open.
struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The message belongs to the connection, so it has to be taken before another call on db replaces
// it.
[[noreturn]] void fail(sqlite3* db) { throw Failure(sqlite3_errmsg(db)); }

StmtHandle prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        fail(db);
    }
    return StmtHandle(st);
}

// Steps one row: true for a row, false at the end; a failure throws.
bool step(sqlite3* db, sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db);
}

std::string text_col(sqlite3_stmt* st, int col, std::string_view what) {
    // The type is tested before the text is fetched, since fetching can convert the value and hide
    // what was stored. NULL fails here too; opt_text_col is for columns that may be empty.
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) throw Failure(fmt::format("calibre library: {} is not a text", what));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    // The byte count is asked for after the text, so it measures the UTF-8 form, and embedded zero
    // bytes are kept.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

std::optional<std::string> opt_text_col(sqlite3_stmt* st, int col, std::string_view what) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    return text_col(st, col, what);
}

// A relative folder as calibre stores it ("Author/Title (12)"), when it stays inside the
// library: no absolute form, no drive, no "..".
std::optional<fs::path> safe_relative(std::string_view rel) {
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
    // Backslashes and colons are refused on each platform, so a Linux folder with a colon in its
    // name is not followed either.
    if (rel.front() == '/' || rel.front() == '\\' || rel.find(':') != std::string_view::npos) return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    // Splits on both slash kinds and rebuilds the path from the parts: "A//./B" becomes A/B, and
    // "A/../B" is refused. The last part sets end to the size, so start passes it and the loop
    // stops.
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= fs::path(std::string(part));
        start = end + 1;
    }
    // Input such as "./" has no real parts, and would otherwise name the library root itself.
    if (out.empty()) return std::nullopt;
    return out;
}

// A file name from a data row: a plain name, no separators.
bool safe_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Marks books as read from a custom yes/no column labelled "read". A library need not have that
// column, so a failed prepare or a missing row returns quietly, and an error while stepping ends
// the loop with the marks set so far.
void read_column_marks(sqlite3* db, std::unordered_map<std::int64_t, CalibreBook>& books) {
    sqlite3_stmt* raw = nullptr;
    constexpr std::string_view find = "SELECT id FROM custom_columns WHERE label = 'read' AND datatype = 'bool'";
    if (sqlite3_prepare_v2(db, find.data(), static_cast<int>(find.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return;
    }
    StmtHandle lookup(raw);
    if (sqlite3_step(lookup.get()) != SQLITE_ROW || sqlite3_column_type(lookup.get(), 0) != SQLITE_INTEGER) return;
    // A table name cannot be a bound parameter, so it is built from the id, which was just checked
    // to be an integer: id 3 gives custom_column_3.
    const std::string sql = fmt::format("SELECT book, value FROM custom_column_{}", sqlite3_column_int64(lookup.get(), 0));
    raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return;
    }
    StmtHandle marks(raw);
    while (sqlite3_step(marks.get()) == SQLITE_ROW) {
        if (sqlite3_column_type(marks.get(), 1) != SQLITE_INTEGER || sqlite3_column_int64(marks.get(), 1) != 1) continue;
        if (auto it = books.find(sqlite3_column_int64(marks.get(), 0)); it != books.end()) it->second.read = true;
    }
}

}  // namespace

std::vector<CalibreBook> calibre_read_library(const fs::path& root) {
    const fs::path file = root / "metadata.db";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)) || ec) throw Failure("metadata.db not found");

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a connection even when opening fails, so it is owned before rc is
    // tested. It is null only when memory ran out, and then there is no message to read.
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
        if (!raw) throw Failure("out of memory");
        fail(raw);
    }
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to five seconds for a lock held by another process, such as a running calibre,
    // before a step fails.
    sqlite3_busy_timeout(raw, 5000);

    std::unordered_map<std::int64_t, CalibreBook> books;
    {
        // Subqueries keep one row per book: two authors arrive joined as "A & B" instead of
        // doubling the row, and a missing series, author or rating arrives as NULL.
        auto st = prepare(raw,
                          "SELECT b.id, b.title, b.series_index, "
                          "(SELECT s.name FROM series s JOIN books_series_link l ON l.series = s.id WHERE l.book = b.id), "
                          "(SELECT group_concat(a.name, ' & ') FROM authors a JOIN books_authors_link l ON l.author = a.id "
                          "WHERE l.book = b.id), "
                          "(SELECT r.rating FROM ratings r JOIN books_ratings_link l ON l.rating = r.id WHERE l.book = b.id) "
                          "FROM books b");
        while (step(raw, st.get())) {
            sqlite3_stmt* s = st.get();
            CalibreBook b;
            b.title = text_col(s, 1, "a title");
            b.series = opt_text_col(s, 3, "a series name");
            b.authors = opt_text_col(s, 4, "an author name");
            int index_type = sqlite3_column_type(s, 2);
            // An index is kept only alongside a series name, and an infinite one is left unset.
            if (b.series && (index_type == SQLITE_INTEGER || index_type == SQLITE_FLOAT)) {
                double v = sqlite3_column_double(s, 2);
                if (std::isfinite(v)) b.series_index = v;
            }
            int rating_type = sqlite3_column_type(s, 5);
            if (rating_type == SQLITE_INTEGER) {
                // Halves the stored rating to whole stars, rounding down: 8 gives 4, 7 gives 3, 1
                // gives 0 and stays unset, and 12 is capped at 5.
                std::int64_t stars = sqlite3_column_int64(s, 5) / 2;
                if (stars > 5) stars = 5;
                if (stars >= 1) b.rating = static_cast<int>(stars);
            } else if (rating_type != SQLITE_NULL) {
                throw Failure("calibre library: a rating is not a number");
            }
            books[sqlite3_column_int64(s, 0)] = std::move(b);
        }
    }
    {
        auto st = prepare(raw, "SELECT d.book, d.format, d.name, b.path FROM data d JOIN books b ON b.id = d.book");
        while (step(raw, st.get())) {
            sqlite3_stmt* s = st.get();
            auto it = books.find(sqlite3_column_int64(s, 0));
            std::string format = text_col(s, 1, "a format");
            std::string name = text_col(s, 2, "a file name");
            std::string rel = text_col(s, 3, "a book folder");
            // The queries share no transaction, so a book added between them may have file rows
            // but no entry in the map.
            if (it == books.end()) continue;
            // calibre's own paths never leave the library; anything else is not followed.
            auto folder = safe_relative(rel);
            // The extension is the lowercased format: name "Title" with format "EPUB" gives
            // "Title.epub".
            std::string file_name = name + "." + util::to_lower_full(format);
            // The format is also tested alone because an empty one would give "Title.", which
            // passes as a file name. A refused row costs the book that file, not its record.
            if (!folder || !safe_file_name(file_name) || !safe_file_name(format)) continue;
            it->second.files.push_back(util::path_text(root / *folder / fs::path(file_name)));
        }
    }
    {
        auto st = prepare(raw, "SELECT l.book, t.name FROM tags t JOIN books_tags_link l ON l.tag = t.id");
        while (step(raw, st.get())) {
            sqlite3_stmt* s = st.get();
            std::string name = text_col(s, 1, "a tag name");
            if (auto it = books.find(sqlite3_column_int64(s, 0)); it != books.end()) it->second.tags.push_back(std::move(name));
        }
    }
    read_column_marks(raw, books);

    std::vector<CalibreBook> out;
    out.reserve(books.size());
    // Follows the hash map's order, so callers cannot rely on the books being sorted by id.
    for (auto& [id, b] : books) out.push_back(std::move(b));
    return out;
}

}  // namespace orvel::exchange
