/*
 * Folds a parsed backup into the library with inserts and updates, deleting nothing. Ids in the
 * backup belong to another database, so merge_books and merge_collections first record which local
 * row each one stands for, and the later steps translate through those maps. Entries that are
 * malformed or find no book are passed over, while a section of the wrong JSON type stops the
 * import before a row is written. Each kind of data has its own rule for conflicts: newest reading
 * state, larger session value, existing row or backup value.
 */
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/settings.h"
#include "core/txt_cleanup.h"
#include "exchange/backup.h"
#include "util/base64.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::exchange {

using nlohmann::json;

namespace {

using BookMap = std::unordered_map<std::string, std::string>;
using CollectionMap = std::unordered_map<std::int64_t, std::int64_t>;

// Null means the key is absent; a JSON null that is present gives a pointer to it. The pointer is
// good only as long as the entry.
const json* member(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// A value of the wrong type reads as absent, so a damaged field does not fail the whole import.
std::optional<std::string> read_text(const json& entry, const char* key) {
    const json* v = member(entry, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A number written without fraction or exponent within the signed 64-bit range.
std::optional<std::int64_t> read_int(const json& entry, const char* key) {
    const json* v = member(entry, key);
    if (!v) return std::nullopt;
    // is_number_integer is also true for unsigned values, hence the second test. The parser stores
    // 5 as unsigned and -5 as signed; 9223372036854775808 is one past the signed maximum and reads
    // as absent.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<double> read_number(const json& entry, const char* key) {
    const json* v = member(entry, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Flags are 0 or 1 in the library whatever number a backup carries.
std::int64_t read_flag(const json& entry, const char* key) { return read_int(entry, key).value_or(0) != 0 ? 1 : 0; }

std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

// A missing section acts as an empty one, so a backup without it still merges. The reference
// points into the document or to a static empty value, so the document must outlive its use.
const json& section(const json& doc, const char* key, bool object) {
    static const json empty_array = json::array();
    static const json empty_object = json::object();
    auto it = doc.find(key);
    if (it == doc.end()) return object ? empty_object : empty_array;
    if (object ? !it->is_object() : !it->is_array())
        throw Failure(fmt::format("invalid type: {}, expected {} for `{}`", app::describe_json_value(*it),
                                  object ? "a map" : "a sequence", key));
    return *it;
}

// The map of matched books is tried first, then, if allowed, the path in this library. The path
// helps with hidden books: the export leaves them out of its books section but still writes their
// bookmarks and sessions with a bookPath.
std::optional<std::string> resolve_book_id(core::Database& db, const json& entry, const BookMap& books, bool by_path) {
    if (auto id = read_text(entry, "bookId")) {
        if (auto it = books.find(*id); it != books.end()) return it->second;
    }
    if (!by_path) return std::nullopt;
    auto path = read_text(entry, "bookPath");
    if (!path) return std::nullopt;
    try {
        auto st = db.prepare_cached("SELECT id FROM books WHERE path = ?1");
        st->bind(1, *path);
        if (st->step()) return st->text(0);
    } catch (const core::DbError&) {
        // A failed lookup only means the entry finds no book.
    }
    return std::nullopt;
}

void merge_books(core::Database& db, const json& entries, BookMap& map, BackupImportResult& r) {
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto id = read_text(e, "id");
        const auto path = read_text(e, "path");
        if (!id || !path) continue;
        std::string local;
        {
            // The id and the path may match two different rows; the ordering puts the row with the
            // same id first, and the path decides only when no id matches.
            auto st = db.prepare_cached("SELECT id FROM books WHERE id = ?1 OR path = ?2 ORDER BY id = ?1 DESC LIMIT 1");
            st->bind_all(*id, *path);
            if (!st->step()) {
                ++r.unmatched;
                continue;
            }
            local = st->text(0);
        }
        std::int64_t local_last = 0, local_locked = 0;
        {
            auto st = db.prepare_cached("SELECT last_opened, meta_locked FROM books WHERE id = ?1");
            st->bind(1, local);
            if (st->step()) {
                local_last = st->opt_int64(0).value_or(0);
                local_locked = st->opt_int64(1).value_or(0);
            }
        }
        const auto last_opened = read_int(e, "lastOpened");
        // Reading state moves as a unit, and only when the backup was opened strictly later. With
        // 2000 here and 3000 in the backup, the backup's progress is taken even if it is lower;
        // equal times keep the local state, and a missing time counts as 0 and so does not beat a
        // book that has none.
        if (last_opened.value_or(0) > local_last) {
            // A progress of 1.7 is stored as 1.0 and a missing one as 0.
            const double progress = std::clamp(read_number(e, "progress").value_or(0.0), 0.0, 1.0);
            db.prepare_cached(
                  "UPDATE books SET progress = ?1, position = ?2, last_opened = ?3, finished = ?4, finished_at = ?5 "
                  "WHERE id = ?6")
                ->bind_all(progress, read_text(e, "position"), last_opened, read_flag(e, "finished"),
                           read_int(e, "finishedAt"), local)
                .run();
        }
        // A rating outside the 0 to 5 stars counts as none.
        std::int64_t rating = read_int(e, "rating").value_or(0);
        if (rating < 0 || rating > 5) rating = 0;
        // These marks merge whatever the reading times are. Favorite and secret can be switched on
        // by a backup but not off, and a rating fills only an empty one: 0 here and 4 in the
        // backup gives 4, while 3 here and 5 in the backup stays 3.
        db.prepare_cached(
              "UPDATE books SET favorite = MAX(favorite, ?1), rating = CASE WHEN rating = 0 THEN ?2 ELSE rating END, "
              "secret = MAX(secret, ?3) WHERE id = ?4")
            ->bind_all(read_flag(e, "favorite"), rating, read_flag(e, "secret"), local)
            .run();
        // Locked metadata is copied only onto a book whose own metadata is not locked, so local
        // edits win. The copy takes the whole group of fields, not just those that differ.
        if (read_int(e, "metaLocked") == 1 && local_locked == 0) {
            const auto title = read_text(e, "title");
            const auto author = read_text(e, "author");
            const auto series = read_text(e, "series");
            const auto volume = read_number(e, "volume");
            const auto description = read_text(e, "description");
            // title_chosung is derived from the title, so both are written together; without a
            // title in the backup, both keep their local values.
            if (title)
                db.prepare("UPDATE books SET title = ?1, title_chosung = ?2, author = ?3, series = ?4, volume = ?5, "
                           "description = ?6, meta_locked = 1 WHERE id = ?7")
                    .bind_all(*title, util::chosung_key(*title), author, series, volume, description, local)
                    .run();
            else
                db.prepare("UPDATE books SET author = ?1, series = ?2, volume = ?3, description = ?4, meta_locked = 1 "
                           "WHERE id = ?5")
                    .bind_all(author, series, volume, description, local)
                    .run();
        }
        // Later sections find their book through this entry, and two backup ids may lead to one
        // local book. The count covers matched books, changed or not.
        map[*id] = local;
        ++r.books;
    }
}

// Exported tag rows carry no path, so only books matched by merge_books can receive tags, and the
// path lookup is switched off.
void merge_tags(core::Database& db, const json& entries, const BookMap& books) {
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto tag = read_text(e, "tag");
        if (!tag) continue;
        const auto book = resolve_book_id(db, e, books, false);
        if (!book) continue;
        db.prepare_cached("INSERT OR IGNORE INTO book_tags (book_id, tag) VALUES (?1, ?2)")->bind_all(*book, *tag).run();
    }
}

// The length in front keeps the two parts apart: "ab" with "c" gives "2:abc", while "a" with "bc"
// gives "1:abc".
std::string bookmark_key(std::string_view book, std::string_view position) {
    return fmt::format("{}:{}{}", book.size(), book, position);
}

// Works in two passes: the new bookmarks are gathered and filtered first, then sorted and
// inserted.
void merge_bookmarks(core::Database& db, const json& entries, const BookMap& books, BackupImportResult& r) {
    if (entries.empty()) return;
    // The bookmarks are indexed by book only, so asking for each entry whether its bookmark
    // exists would walk all of that book's bookmarks every time: the pairs are read once.
    std::unordered_set<std::string> existing;
    {
        auto st = db.prepare("SELECT book_id, position FROM bookmarks");
        while (st.step()) existing.insert(bookmark_key(st.text(0), st.text(1)));
    }
    struct Row {
        std::string book, position, label;
        std::int64_t created_at;
    };
    std::vector<Row> rows;
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        auto position = read_text(e, "position");
        if (!position) continue;
        auto book = resolve_book_id(db, e, books, true);
        if (!book) continue;
        // The insert both tests and records the pair, so a bookmark repeated within the backup is
        // dropped as well. The first one wins, and a differing label does not make a new bookmark.
        if (!existing.insert(bookmark_key(*book, *position)).second) continue;
        rows.push_back(Row{std::move(*book), std::move(*position), read_text(e, "label").value_or(""),
                           read_int(e, "createdAt").value_or(now())});
    }
    // Written book by book (in the backup's order within each book), so that the book index
    // grows leaf by leaf rather than touching a page of every book at each row.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.book < b.book; });
    for (const Row& row : rows) {
        db.prepare_cached("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, ?3, ?4)")
            ->bind_all(row.book, row.position, row.label, row.created_at)
            .run();
        ++r.bookmarks;
    }
}

// Collections are matched by name because their numeric ids mean nothing in another database. If
// the backup's collection 3 has the name of local collection 7, the map gets 3 to 7 and the local
// sort, smart and secret values stay. A name repeated in the backup finds the row inserted for its
// first entry.
void merge_collections(core::Database& db, const json& entries, CollectionMap& map, BackupImportResult& r) {
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto id = read_int(e, "id");
        const auto name = read_text(e, "name");
        if (!id || !name) continue;
        std::optional<std::int64_t> local;
        {
            auto st = db.prepare_cached("SELECT id FROM collections WHERE name = ?1");
            st->bind(1, *name);
            if (st->step()) local = st->int64(0);
        }
        if (!local) {
            db.prepare_cached("INSERT INTO collections (name, sort, smart, secret, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
                ->bind_all(*name, read_int(e, "sort").value_or(0), read_text(e, "smart"), read_flag(e, "secret"),
                           read_int(e, "createdAt").value_or(now()))
                .run();
            // This has to be read before another insert runs on the connection, or it would give
            // that row's id.
            local = db.last_insert_rowid();
            ++r.collections;
        }
        map[*id] = *local;
    }
}

// Both ids are translated, so this has to run after merge_books and merge_collections. An entry
// whose collection was not mapped is dropped, even if a local collection happens to have the same
// number.
void merge_collection_books(core::Database& db, const json& entries, const BookMap& books, const CollectionMap& collections) {
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto cid = read_int(e, "collectionId");
        if (!cid) continue;
        const auto it = collections.find(*cid);
        if (it == collections.end()) continue;
        const auto book = resolve_book_id(db, e, books, true);
        if (!book) continue;
        db.prepare_cached("INSERT OR IGNORE INTO collection_books (collection_id, book_id, added_at) VALUES (?1, ?2, ?3)")
            ->bind_all(it->second, *book, read_int(e, "addedAt").value_or(now()))
            .run();
    }
}

// Taking the larger value instead of a sum means importing the same backup twice does not double
// the time read. For one day and book, 600 seconds and 12 pages here with 900 seconds and 10 pages
// in the backup give 900 and 12. An existing row keeps its updated_at, and the count includes such
// rows.
void merge_sessions(core::Database& db, const json& entries, const BookMap& books, BackupImportResult& r) {
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto day = read_text(e, "day");
        if (!day) continue;
        const auto book = resolve_book_id(db, e, books, true);
        if (!book) continue;
        db.prepare_cached(
              "INSERT INTO reading_sessions (day, book_id, seconds, pages, progress, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(day, book_id) DO UPDATE SET "
              "seconds = MAX(seconds, excluded.seconds), pages = MAX(pages, excluded.pages), "
              "progress = MAX(progress, excluded.progress)")
            ->bind_all(*day, *book, read_int(e, "seconds").value_or(0), read_int(e, "pages").value_or(0),
                       read_number(e, "progress").value_or(0.0), read_int(e, "updatedAt").value_or(now()))
            .run();
        ++r.sessions;
    }
}

constexpr std::string_view k_password_key = "lib.secretHash";
constexpr std::string_view k_desktop_unlock_key = "lib.helloEnabled";

void merge_settings(core::Database& db, const json& entries, BackupImportResult& r) {
    // Another library's password must not open (or lock away) this library's private shelf:
    // once this library has one, it keeps its own password and desktop unlock choice.
    const auto password = core::get_setting(db, k_password_key);
    // An empty stored value counts as no password. The answer is fixed before the loop: if the
    // library starts without a password, the backup's password and unlock choice can both come in,
    // whichever is listed first.
    const bool has_password = password && !password->empty();
    for (const json& e : entries) {
        if (!e.is_object()) continue;
        const auto key = read_text(e, "key");
        const auto value = read_text(e, "value");
        if (!key || !value) continue;
        if (*key == k_rename_undo_key) continue;
        // An equal value is no conflict and passes on to the upsert. A key that is not set here
        // counts as different, so a backup cannot add an unlock choice to a library that has its
        // own password.
        if (has_password && (*key == k_password_key || *key == k_desktop_unlock_key) &&
            core::get_setting(db, *key) != value) {
            r.password_kept = true;
            continue;
        }
        // For the remaining keys the backup's value replaces the local one.
        db.prepare_cached(
              "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
            ->bind_all(*key, *value)
            .run();
        ++r.settings;
    }
}

// A table cell from its JSON value: a bound value of SQLite's matching storage class.
struct Cell {
    // The kind tells which field counts: i for Integer, d for Real, s for both Text and Blob, and
    // none for Null.
    enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
};

Cell cell_from_json(const json& v) {
    Cell c;
    switch (v.type()) {
        case json::value_t::null: break;
        case json::value_t::boolean: c.kind = Cell::Kind::Integer, c.i = v.get<bool>() ? 1 : 0; break;
        case json::value_t::number_integer: c.kind = Cell::Kind::Integer, c.i = v.get<std::int64_t>(); break;
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // SQLite integers are signed, so 9223372036854775807 still fits, while
            // 9223372036854775808 is stored as a Real and may lose its last digits.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                c.kind = Cell::Kind::Integer, c.i = static_cast<std::int64_t>(u);
            else
                c.kind = Cell::Kind::Real, c.d = static_cast<double>(u);
            break;
        }
        case json::value_t::number_float: c.kind = Cell::Kind::Real, c.d = v.get<double>(); break;
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // Reverses the blob form written by dump_rows. If the rest does not decode as Base64,
            // the string is kept whole as text, prefix included.
            if (s.starts_with("b64:")) {
                if (auto bytes = util::base64_decode(std::string_view(s).substr(4))) {
                    c.kind = Cell::Kind::Blob, c.s = std::move(*bytes);
                    break;
                }
            }
            c.kind = Cell::Kind::Text, c.s = s;
            break;
        }
        // An array or object has no storage class of its own, so it is kept as its JSON text.
        default: c.kind = Cell::Kind::Text, c.s = v.dump(); break;
    }
    return c;
}

// The index counts from 1, as SQLite's parameters do. Text and blob share one field but need
// different binds, since SQLite compares and stores them as separate classes.
void bind_cell(core::Statement& st, int index, const Cell& c) {
    switch (c.kind) {
        case Cell::Kind::Null: st.bind(index, nullptr); break;
        case Cell::Kind::Integer: st.bind(index, c.i); break;
        case Cell::Kind::Real: st.bind(index, c.d); break;
        case Cell::Kind::Text: st.bind(index, std::string_view(c.s)); break;
        case Cell::Kind::Blob: st.bind_blob(index, c.s.data(), c.s.size()); break;
    }
}

std::set<std::string, std::less<>> table_columns(core::Database& db, const std::string& table) {
    std::set<std::string, std::less<>> out;
    auto st = db.prepare("PRAGMA table_info(" + quote_identifier(table) + ")");
    while (st.step()) out.insert(st.text(1));
    return out;
}

// The dictionary lookup reads the files of whatever folder a row names, so a row is taken only
// when its folder lies inside this library's dictionaries folder.
bool dictionary_row_allowed(const json& row, const std::filesystem::path& dicts_folder) {
    // A row without a text "dir" is refused, and with an empty dicts_folder so is each dictionary
    // row.
    const auto dir = read_text(row, "dir");
    return dir && !dicts_folder.empty() && util::path_is_below(dicts_folder, *dir);
}

void merge_tables(core::Database& db, const json& tables, const BookMap& books, BackupImportResult& r,
                  std::vector<std::string>& cleanup_books, const std::filesystem::path& dicts_folder) {
    // The accepted names come from this database and not from the file. A "settings" or "books"
    // member placed under "tables" is therefore passed over and cannot get round the rules of
    // merge_settings or merge_books.
    const auto names = backup_table_names(db);
    const std::set<std::string, std::less<>> accepted(names.begin(), names.end());
    // The parsed object keeps its members in byte order of their names.
    for (const auto& [table, rows] : tables.items()) {
        if (!accepted.contains(table)) continue;
        const auto columns = table_columns(db, table);
        if (!rows.is_array()) continue;
        for (const json& row : rows) {
            if (!row.is_object()) continue;
            if (table == "annot_dicts" && !dictionary_row_allowed(row, dicts_folder)) continue;
            std::vector<std::string_view> kept;
            std::vector<Cell> cells;
            bool skip = false;
            for (const auto& [name, value] : row.items()) {
                // Columns this library does not have are dropped, so a row from a different schema
                // can still be inserted with the columns both share.
                if (!columns.contains(name)) continue;
                // Both spellings of the column hold a book id from the backup, which must become
                // the local one. A row whose id is null or unmatched is dropped whole; here the
                // path is not tried.
                if (name == "bookId" || name == "book_id") {
                    const auto it = value.is_string() ? books.find(value.get_ref<const std::string&>()) : books.end();
                    if (it == books.end()) {
                        skip = true;
                        break;
                    }
                    cells.push_back(Cell{Cell::Kind::Text, 0, 0, it->second});
                } else {
                    cells.push_back(cell_from_json(value));
                }
                // The view points into columns, which lives as long as this table's loop. kept and
                // cells grow together, so the same position in both belongs to one column.
                kept.push_back(*columns.find(name));
            }
            // Without a shared column the statement would have an empty column list, which is not
            // valid SQL.
            if (skip || kept.empty()) continue;
            // Rows that clash with an existing unique key are ignored, so the local row wins. For
            // kept columns "book_id" and "mode" of a table "t", the text is INSERT OR IGNORE INTO
            // "t" ("book_id", "mode") VALUES (?1, ?2).
            std::string sql = "INSERT OR IGNORE INTO " + quote_identifier(table) + " (";
            std::string values;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (i > 0) sql += ", ", values += ", ";
                sql += quote_identifier(kept[i]);
                values += fmt::format("?{}", i + 1);
            }
            sql += ") VALUES (" + values + ")";
            auto st = db.prepare(sql);
            for (std::size_t i = 0; i < cells.size(); ++i) bind_cell(st, static_cast<int>(i + 1), cells[i]);
            st.run();
            // Zero when the insert was ignored, so only rows really added are counted; it has to
            // be read before another statement changes rows.
            const int added = db.changes();
            r.rows += static_cast<std::uint64_t>(added);
            // The ids are only gathered here, already translated to local ones, because the
            // transaction may still fail.
            if (added > 0 && table == "annot_txt_cleanup") {
                for (std::size_t i = 0; i < kept.size(); ++i)
                    if (kept[i] == "book_id") cleanup_books.push_back(cells[i].s);
            }
        }
    }
}

}  // namespace

// The sections are all fetched, and their types checked, before the cache size is changed or the
// transaction starts.
BackupImportResult merge_backup(core::Database& db, const json& document, const std::filesystem::path& dicts_folder) {
    if (!document.is_object()) throw Failure("not a Orvel Reader backup");
    const json& settings = section(document, "settings", false);
    const json& books = section(document, "books", false);
    const json& tags = section(document, "tags", false);
    const json& bookmarks = section(document, "bookmarks", false);
    const json& collections = section(document, "collections", false);
    const json& collection_books = section(document, "collectionBooks", false);
    const json& sessions = section(document, "sessions", false);
    const json& tables = section(document, "tables", true);

    BackupImportResult r;
    BookMap book_map;
    CollectionMap collection_map;
    std::vector<std::string> cleanup_books;
    // A large backup touches more pages in one transaction than the connection keeps by
    // default; they would be written out and read back while it runs.
    std::int64_t usual_cache = -2000;
    {
        auto st = db.prepare("PRAGMA cache_size");
        if (st.step()) usual_cache = st.int64(0);
    }
    // A negative cache_size counts KiB rather than pages, so this allows 128 MiB.
    db.exec("PRAGMA cache_size = -131072");
    // Declared before the transaction and so destroyed after it: the old size returns once the
    // transaction has ended, also when a merge step throws. The destructor catches DbError because
    // an exception leaving it would end the process.
    struct UsualCache {
        core::Database& db;
        std::int64_t size;
        ~UsualCache() {
            try {
                db.exec(fmt::format("PRAGMA cache_size = {}", size));
            } catch (const core::DbError&) {
                // Only the cache's size: the connection works either way.
            }
        }
    } usual{db, usual_cache};
    core::Transaction tx(db);
    // The order matters: merge_books fills the map that the tags, bookmarks, collection books,
    // sessions and tables translate through, and merge_collections has to come before
    // merge_collection_books.
    merge_books(db, books, book_map, r);
    merge_tags(db, tags, book_map);
    merge_bookmarks(db, bookmarks, book_map, r);
    merge_collections(db, collections, collection_map, r);
    merge_collection_books(db, collection_books, book_map, collection_map);
    merge_sessions(db, sessions, book_map, r);
    merge_settings(db, settings, r);
    merge_tables(db, tables, book_map, r, cleanup_books, dicts_folder);
    // The in-memory flags cannot be rolled back with the database, so they are set only after the
    // commit has succeeded.
    tx.commit();
    // The reader keeps the clean-up switch in memory; restored rows take effect at once.
    for (const auto& id : cleanup_books) core::set_txt_cleanup_flag(id, true);
    return r;
}

}  // namespace orvel::exchange
