#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/db.h"

namespace orvel::core {
class Core;
}

// The backup file: a ZIP archive whose one entry "backup.json" carries the library's data
// (settings, reading state, tags, bookmarks, collections, sessions and the feature tables),
// written by the export and merged back by the import.
namespace orvel::exchange {

inline constexpr std::string_view k_backup_entry = "backup.json";
inline constexpr std::string_view k_backup_app = "orvel-reader";
// The rename journal holds paths of this machine that the next undo would rename: it never
// leaves in a backup and is never taken from one.
inline constexpr std::string_view k_rename_undo_key = "lib.renameUndo";

// backup.json is read whole and parsed into a tree, so both sides keep it within this size;
// an export past it is refused rather than written as a file no import would take.
inline constexpr std::uint64_t k_backup_document_limit = 512ull * 1024 * 1024;
// The archive itself: the document's size plus room for the ZIP headers.
inline constexpr std::uint64_t k_backup_file_limit = k_backup_document_limit + 1024 * 1024;

// The tables whose rows travel under "tables": every ordinary table of the database except
// those exported on their own, this machine's folders, keys, caches and sync state, SQLite's
// own tables, virtual tables and their shadow tables. In the order SQLite lists them.
std::vector<std::string> backup_table_names(core::Database& db);

// A name as an SQL identifier: in double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

// Runs one statement without parameters and answers its rows as a JSON array of objects keyed
// by result column names. INTEGER, REAL and NULL keep their JSON kinds (a REAL that is not
// finite becomes null), TEXT must be valid UTF-8, and a BLOB becomes "b64:" and its Base64.
nlohmann::json dump_rows(core::Database& db, std::string_view sql);

struct BackupExportResult {
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t books = 0;
};

// The whole document as it goes into backup.json (read under the database lock).
nlohmann::json build_backup_document(core::Database& db);
// The ZIP archive holding the document's compact text as its one entry.
std::string backup_archive_bytes(std::string_view document_text);
// Writes the backup to path, through a ".part" file beside it that is renamed when complete.
BackupExportResult export_backup(core::Core& core, const std::string& path);

struct BackupImportResult {
    std::uint64_t books = 0;
    std::uint64_t unmatched = 0;
    std::uint64_t bookmarks = 0;
    std::uint64_t collections = 0;
    std::uint64_t sessions = 0;
    std::uint64_t settings = 0;
    std::uint64_t rows = 0;
    // The backup held another private-shelf password (or desktop unlock choice) than this
    // library's, which has a password of its own: the current ones stayed.
    bool password_kept = false;
};

// Reads and checks a backup file: bounded in size, a ZIP with "backup.json", UTF-8 JSON whose
// root is an object with "app" = "orvel-reader". Throws Failure with the reason.
nlohmann::json read_backup_document(const std::filesystem::path& path,
                                    std::uint64_t document_limit = k_backup_document_limit);
// The same checks on the bytes of a backup file already in memory.
nlohmann::json parse_backup_archive(std::string bytes, std::uint64_t document_limit = k_backup_document_limit);

// Folds a document into the library in one transaction: every change or none. The caller
// holds the database lock. Dictionary rows are taken only when their folder lies below
// dicts_folder (none without it), since the lookup reads whatever folder a row names.
BackupImportResult merge_backup(core::Database& db, const nlohmann::json& document,
                                const std::filesystem::path& dicts_folder = {});

BackupImportResult import_backup(core::Core& core, const std::string& path);

}  // namespace orvel::exchange
