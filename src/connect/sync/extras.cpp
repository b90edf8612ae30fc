/*
 * Moves rows of the listed tables between the local database and a JSON form that does not depend
 * on local book ids. Collecting swaps each row's book_id for the book's fingerprint and keys the
 * row by fingerprint and digest; merging unites such maps by key; inserting turns the fingerprint
 * back into a local book id. Both database directions ask extra_table_columns which columns to
 * carry, so the live schema decides. The local map given to sync_extras should come from
 * collect_sync_extras on the same database, since its keys tell which rows are already here.
 */
#include "connect/sync/extras.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "util/blake3.h"
#include "util/unicode.h"

namespace orvel::connect::sync {

namespace {

using nlohmann::json;

// An SQL identifier in double quotes; names come from this database's own schema.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
        // early.
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Matches the whole word in either letter case, so "INT" and "BIGINT" do not count. SQLite
// likewise makes a single-column primary key an alias of the row number only for the exact type
// INTEGER.
bool is_integer_type(std::string_view type) {
    constexpr std::string_view integer = "integer";
    return std::ranges::equal(type, integer, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// The json type keeps object keys sorted, so the digest does not depend on the table's column
// order.
std::string row_digest(const json& row) {
    return util::Blake3Hasher().update(compact_json_text(row)).finalize_hex(10);
}

// Clears `present` for a blob, so the caller omits that column instead of sending null. Infinite
// values become null because JSON has no number for them.
json column_value(const core::Statement& st, int col, bool& present) {
    present = true;
    switch (st.column_type(col)) {
        case core::ColumnType::Null: return nullptr;
        case core::ColumnType::Integer: return st.int64(col);
        case core::ColumnType::Real: {
            const double v = st.real(col);
            return std::isfinite(v) ? json(v) : json(nullptr);
        }
        case core::ColumnType::Text: return util::to_valid_utf8(st.text(col));
        case core::ColumnType::Blob: break;
    }
    present = false;
    return nullptr;
}

void bind_value(core::Statement& st, int idx, const json& v) {
    switch (v.type()) {
        case json::value_t::null: st.bind(idx, nullptr); break;
        case json::value_t::boolean: st.bind(idx, static_cast<std::int64_t>(v.get<bool>() ? 1 : 0)); break;
        case json::value_t::number_integer: st.bind(idx, v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // SQLite integers are signed 64-bit: 9223372036854775807 still binds as an integer,
            // while one more binds as a double and may lose digits.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) st.bind(idx, static_cast<std::int64_t>(u));
            else st.bind(idx, static_cast<double>(u));
            break;
        }
        case json::value_t::number_float: st.bind(idx, v.get<double>()); break;
        case json::value_t::string: st.bind(idx, v.get_ref<const std::string&>()); break;
        // Arrays and objects are bound as their JSON text; the replace handler keeps invalid UTF-8
        // inside them from throwing.
        default: st.bind(idx, v.dump(-1, ' ', false, json::error_handler_t::replace)); break;
    }
}

// Errors that belong to the row (a value the table's constraints refuse), not to the database.
bool row_refused(int code) {
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, gives
    // 19, which is SQLITE_CONSTRAINT.
    switch (code & 0xFF) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE: return true;
        default: return false;
    }
}

}  // namespace

std::optional<std::vector<std::string>> extra_table_columns(core::Database& db, std::string_view table) {
    {
        auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1");
        st.bind(1, table);
        if (!st.step()) return std::nullopt;
    }
    auto st = db.prepare(fmt::format("PRAGMA table_info({})", sql_name(table)));
    std::vector<std::string> carried;
    bool has_book_id = false;
    while (st.step()) {
        // In table_info, column 1 is the name, 2 the declared type and 5 the place in the primary
        // key, counted from 1, with 0 for columns outside it.
        const std::string name = st.text(1);
        const std::string type = st.is_null(2) ? std::string() : st.text(2);
        const std::int64_t pk = st.int64(5);
        if (name == "book_id") {
            has_book_id = true;
            continue;
        }
        // An integer key is a row number local to this database. Carrying it would give equal rows
        // different digests on different devices and could clash with unrelated rows on insert.
        if (pk > 0 && is_integer_type(type)) continue;
        carried.push_back(name);
    }
    if (!has_book_id) return std::nullopt;
    return carried;
}

SyncExtras collect_sync_extras(core::Database& db, const FpByBook& fp_by_book) {
    SyncExtras out;
    for (const std::string_view table : EXTRA_TABLES) {
        const auto columns = extra_table_columns(db, table);
        if (!columns) continue;
        // book_id is selected first, so carried column i is read from result column i + 1 below.
        std::string list = "\"book_id\"";
        for (const auto& c : *columns) list += ", " + sql_name(c);
        auto st = db.prepare(fmt::format("SELECT {} FROM {}", list, sql_name(table)));
        std::map<std::string, json> rows;
        while (st.step()) {
            if (st.column_type(0) != core::ColumnType::Text) continue;
            if (fp_by_book.empty()) continue;
            const auto fp = fp_by_book.find(st.text(0));
            if (fp == fp_by_book.end()) continue;
            json row = json::object();
            for (std::size_t i = 0; i < columns->size(); ++i) {
                bool present = false;
                json v = column_value(st, static_cast<int>(i + 1), present);
                if (present) row[(*columns)[i]] = std::move(v);
            }
            // The digest is taken before bookFp joins the row, so it covers the carried values
            // alone. Two rows of one book with equal carried values share a key and travel as one.
            std::string key = fmt::format("{}:{}", fp->second, row_digest(row));
            row["bookFp"] = fp->second;
            rows.insert_or_assign(std::move(key), std::move(row));
        }
        if (!rows.empty()) out.emplace(std::string(table), std::move(rows));
    }
    return out;
}

void merge_sync_extras(SyncExtras& merged, const SyncExtras& other, const ExtrasRowFilter& take) {
    for (const auto& [table, rows] : other) {
        // This creates the table's entry even when no row follows; with a filter, an entry left
        // empty is erased again below.
        auto& held = merged[table];
        for (const auto& [key, row] : rows)
            if (!held.contains(key) && (!take || take(table, key, row))) held.emplace(key, row);
        if (take && held.empty()) merged.erase(table);
    }
}

std::uint64_t sync_extras(core::Database& db, const SyncExtras& merged, const SyncExtras& local,
                          const BooksByFp& books_by_fp) {
    std::uint64_t total = 0;
    for (const auto& [table, rows] : merged) {
        // Table names in `merged` can come from another device, so only listed ones go on to the
        // SQL text.
        if (std::ranges::find(EXTRA_TABLES, std::string_view(table)) == EXTRA_TABLES.end()) continue;
        const auto columns = extra_table_columns(db, table);
        if (!columns) continue;
        std::unordered_set<std::string_view> own;
        // The set holds views into the keys of `local`, which must stay unchanged while it is in
        // use.
        if (const auto it = local.find(table); it != local.end())
            for (const auto& [key, row] : it->second) own.insert(key);

        for (const auto& [key, row] : rows) {
            if (own.contains(key)) continue;
            if (!row.is_object() || row.empty()) continue;
            const auto fp = row.find("bookFp");
            if (fp == row.end() || !fp->is_string()) continue;
            const auto books = books_by_fp.find(fp->get_ref<const std::string&>());
            if (books == books_by_fp.end() || books->second.empty()) continue;

            std::string names = "\"book_id\"", marks = "?1";
            std::vector<const json*> values;
            // Column names come from the local schema, never from the row. Fields unknown here are
            // ignored, and columns the row lacks get the table's default.
            for (const auto& c : *columns) {
                const auto v = row.find(c);
                if (v == row.end()) continue;
                names += ", " + sql_name(c);
                values.push_back(&*v);
                marks += fmt::format(", ?{}", values.size() + 1);
            }
            // With two carried values the marks are "?1, ?2, ?3": the book id takes ?1 and value i
            // takes ?(i + 2). A row that clashes with a unique key is skipped without an error and
            // adds 0 to the total.
            auto st = db.prepare(fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", sql_name(table), names, marks));
            // When several local books share the fingerprint, the first one alone receives the
            // row.
            st.bind(1, books->second.front());
            for (std::size_t i = 0; i < values.size(); ++i) bind_value(st, static_cast<int>(i + 2), *values[i]);

            // Another device's row that this table refuses is left out alone: rows never
            // expire and every device writes them on, so failing the run would fail every run.
            db.exec("SAVEPOINT sync_extra_row");
            try {
                st.run();
                total += static_cast<std::uint64_t>(db.changes());
                db.exec("RELEASE sync_extra_row");
            } catch (const core::DbError&) {
                // The code is read before the rollback, because the next statement on this
                // connection overwrites it.
                const int code = sqlite3_extended_errcode(db.raw());
                db.exec("ROLLBACK TO sync_extra_row");
                // ROLLBACK TO undoes the work but leaves the savepoint open, so it still has to be
                // released, also before an error is thrown on.
                db.exec("RELEASE sync_extra_row");
                if (!row_refused(code)) throw;
            }
        }
    }
    return total;
}

}  // namespace orvel::connect::sync
