/*
 * Turns the library into a backup file in stages: fixed queries and a dump of the remaining tables
 * form one JSON tree, the tree becomes text, the text becomes a ZIP archive in memory, and the
 * archive is written to disk. The database is needed only for the first stage. The column aliases
 * in the queries are the keys the merge looks up by name, so renaming one changes the file format.
 */
#include <zip.h>

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/args.h"
#include "core/core.h"
#include "exchange/backup.h"
#include "exchange/commands.h"
#include "platform/platform.h"
#include "util/base64.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/safe_write.h"
#include "util/unicode.h"

namespace orvel::exchange {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exported in their own sections, or this machine's own: never under "tables".
const std::set<std::string, std::less<>> k_not_in_tables = {
    "books",        "book_tags",      "bookmarks",          "collections",        "collection_books",
    "reading_sessions", "settings",   "folders",            "ai_kv",              "ai_cache",
    "comic_analysis", "connect_meta", "connect_fingerprints", "connect_sync_books", "connect_sync_marks",
    "sqlite_sequence",
};

constexpr std::string_view k_books_sql =
    "SELECT id, path, title, author, series, volume, description, meta_locked AS metaLocked, progress, position, "
    "finished, finished_at AS finishedAt, favorite, rating, last_opened AS lastOpened, secret, "
    "deleted_at AS deletedAt FROM books WHERE hidden = 0";
constexpr std::string_view k_tags_sql = "SELECT book_id AS bookId, tag FROM book_tags";
// The book's path travels with its id, so the import can still find the book when the id is not
// among those it matched. The inner join drops bookmarks whose book row is gone.
constexpr std::string_view k_bookmarks_sql =
    "SELECT m.book_id AS bookId, b.path AS bookPath, m.position AS position, m.label AS label, "
    "m.created_at AS createdAt FROM bookmarks m JOIN books b ON b.id = m.book_id";
constexpr std::string_view k_collections_sql =
    "SELECT id, name, sort, smart, secret, created_at AS createdAt FROM collections";
constexpr std::string_view k_collection_books_sql =
    "SELECT cb.collection_id AS collectionId, cb.book_id AS bookId, b.path AS bookPath, cb.added_at AS addedAt "
    "FROM collection_books cb JOIN books b ON b.id = cb.book_id";
// The left join keeps sessions whose book row no longer exists; their bookPath is then null.
constexpr std::string_view k_sessions_sql =
    "SELECT s.day AS day, s.book_id AS bookId, b.path AS bookPath, s.seconds AS seconds, s.pages AS pages, "
    "s.progress AS progress, s.updated_at AS updatedAt FROM reading_sessions s LEFT JOIN books b ON b.id = s.book_id";
// The key is spelled out here and must stay equal to k_rename_undo_key, which the merge uses to
// skip the same row.
constexpr std::string_view k_settings_sql = "SELECT key, value FROM settings WHERE key <> 'lib.renameUndo'";

std::string zip_error_text(zip_error_t* e) { return zip_error_strerror(e); }

// The message is copied first because zip_discard frees the archive that owns the error.
[[noreturn]] void zip_failed(zip_t* za) {
    std::string text = zip_error_text(zip_get_error(za));
    zip_discard(za);
    throw Failure(fmt::format("writing the backup archive: {}", text));
}

}  // namespace

// For example, a"b becomes "a""b" with the outer quotes included.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The virtual tables are collected in a first pass, since their shadow tables can only be told by
// name. With a virtual table "fts", both "fts" and "fts_data" are left out; an ordinary table
// called "fts_notes" would be left out too, so avoid such a prefix for data that has to travel.
std::vector<std::string> backup_table_names(core::Database& db) {
    std::vector<std::pair<std::string, std::string>> tables;
    auto st = db.prepare("SELECT name, COALESCE(sql, '') FROM sqlite_master WHERE type = 'table'");
    while (st.step()) tables.emplace_back(st.text(0), st.text(1));
    std::vector<std::string> virtual_names;
    for (const auto& [name, sql] : tables)
        if (util::ascii_upper(sql).starts_with("CREATE VIRTUAL")) virtual_names.push_back(name);
    std::vector<std::string> out;
    for (const auto& [name, sql] : tables) {
        if (k_not_in_tables.contains(name) || name.starts_with("sqlite_")) continue;
        bool shadow = false;
        for (const auto& v : virtual_names)
            if (name == v || name.starts_with(v + "_")) shadow = true;
        if (!shadow) out.push_back(name);
    }
    return out;
}

json dump_rows(core::Database& db, std::string_view sql) {
    auto st = db.prepare(sql);
    // An unbound parameter would count as NULL and quietly change which rows are exported.
    if (sqlite3_bind_parameter_count(st.raw()) > 0) throw Failure("a backup query takes no parameters");
    const int columns = st.column_count();
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) {
        const char* n = sqlite3_column_name(st.raw(), c);
        names.emplace_back(n ? n : "");
    }
    json rows = json::array();
    while (st.step()) {
        json row = json::object();
        for (int c = 0; c < columns; ++c) {
            // Columns are keyed by name, so two result columns with one name would share a slot
            // and the later would win; joins therefore need distinct aliases.
            json& v = row[names[c]];
            switch (st.column_type(c)) {
                case core::ColumnType::Null: v = nullptr; break;
                case core::ColumnType::Integer: v = st.int64(c); break;
                case core::ColumnType::Real: {
                    const double d = st.real(c);
                    v = std::isfinite(d) ? json(d) : json(nullptr);
                    break;
                }
                case core::ColumnType::Text: {
                    std::string text = st.text(c);
                    // Serialising the tree would throw on such text anyway; checking here lets the
                    // message name the column.
                    if (!util::is_valid_utf8(text)) throw Failure(fmt::format("invalid UTF-8 text in column {}", names[c]));
                    v = std::move(text);
                    break;
                }
                case core::ColumnType::Blob: {
                    const auto bytes = st.blob(c);
                    v = "b64:" + util::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                      bytes.size()));
                    break;
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// All sections have to be read under one hold of the lock, so that the ids in bookmarks,
// collections and tables agree with the books listed beside them.
json build_backup_document(core::Database& db) {
    json doc = json::object();
    doc["books"] = dump_rows(db, k_books_sql);
    doc["tags"] = dump_rows(db, k_tags_sql);
    doc["bookmarks"] = dump_rows(db, k_bookmarks_sql);
    doc["collections"] = dump_rows(db, k_collections_sql);
    doc["collectionBooks"] = dump_rows(db, k_collection_books_sql);
    doc["sessions"] = dump_rows(db, k_sessions_sql);
    doc["settings"] = dump_rows(db, k_settings_sql);
    json tables = json::object();
    // The keys of these rows are the real column names, which merge_tables compares with the
    // columns of the receiving table.
    for (const auto& name : backup_table_names(db)) tables[name] = dump_rows(db, "SELECT * FROM " + quote_identifier(name));
    doc["tables"] = std::move(tables);
    doc["app"] = k_backup_app;
    doc["version"] = 1;
    doc["exportedAt"] = static_cast<std::int64_t>(util::now_ms());
    return doc;
}

std::string backup_archive_bytes(std::string_view document_text) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!out) {
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        throw Failure(fmt::format("writing the backup archive: {}", text));
    }
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    if (!za) {
        // A failed open leaves the source with the caller, so it is freed here.
        zip_source_free(out);
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        throw Failure(fmt::format("writing the backup archive: {}", text));
    }
    zip_error_fini(&err);
    // The archive is read back from `out` after zip_close, which would otherwise free it.
    zip_source_keep(out);
    // Drops the extra reference on each way out, including the throws below; the archive's own
    // reference goes with zip_close or zip_discard.
    struct Release {
        zip_source_t* s;
        ~Release() { zip_source_free(s); }
    } release{out};

    // The last argument 0 means libzip neither copies nor frees the text. It is read only during
    // zip_close, so document_text has to stay alive until then.
    zip_source_t* data = zip_source_buffer(za, document_text.data(), document_text.size(), 0);
    if (!data) zip_failed(za);
    const zip_int64_t index = zip_file_add(za, std::string(k_backup_entry).c_str(), data, 0);
    if (index < 0) {
        // The archive takes over the data source only when zip_file_add succeeds.
        zip_source_free(data);
        zip_failed(za);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // A fixed time stamp keeps two exports of one library byte-equal apart from "exportedAt".
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_dostime(za, i, 0x0000, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
        zip_failed(za);
    // Compression and writing happen here. A failed close leaves the archive open, which is why
    // zip_failed may still read its error and discard it.
    if (zip_close(za) != 0) zip_failed(za);

    if (zip_source_open(out) != 0) throw Failure("writing the backup archive: " + zip_error_text(zip_source_error(out)));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_source_read(out, buf, sizeof buf);
        if (n < 0) {
            std::string text = zip_error_text(zip_source_error(out));
            zip_source_close(out);
            throw Failure("writing the backup archive: " + text);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    zip_source_close(out);
    return bytes;
}

// The lock is held only while the tree is built; serialising, compressing and writing the file
// come after it, so slow disks do not hold up other users of the database.
BackupExportResult export_backup(core::Core& core, const std::string& path) {
    const fs::path target(path);
    if (!target.is_absolute() || !target.has_filename()) throw Failure("the backup needs the full path of a file");
    json doc = core.with_db([](core::Database& db) { return build_backup_document(db); });
    // The books are counted now because the tree is emptied two steps below.
    BackupExportResult result{path, 0, doc["books"].size()};
    std::string text = doc.dump();
    // The tree, the text and the archive can each be large, so each stage is released as soon as
    // the next one exists.
    doc = nullptr;
    // The limit applies to the uncompressed text, as that is what the import has to parse.
    // Shifting 536870912 right by 20 gives the 512 in the message.
    if (text.size() > k_backup_document_limit)
        throw Failure(fmt::format("the backup would be larger than {} MiB", k_backup_document_limit >> 20));
    const std::string archive = backup_archive_bytes(text);
    // Swapping with a temporary gives the memory back, whereas clear() may keep the capacity.
    std::string().swap(text);
    if (auto w = util::write_file_replacing(target, archive); !w) throw Failure(w.error());
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (ec) throw Failure(platform::os_error_text(ec));
    result.bytes = size;
    return result;
}

app::CommandResult lib_backup_export(core::Core& core, const app::Args& args) {
    const std::string path = args.text("path");
    const BackupExportResult r = export_backup(core, path);
    nlohmann::ordered_json out;
    out["path"] = r.path;
    out["bytes"] = r.bytes;
    out["books"] = r.books;
    return out;
}

}  // namespace orvel::exchange
