/*
 * Imports a backup file: it is read, checked and parsed before the database is taken, then merged
 * in one call. The command announces the changed library only after the merge has returned, so an
 * import that throws sends no event.
 */
#include <nlohmann/json.hpp>

#include "annotations/dict/dict_commands.h"
#include "app/args.h"
#include "app/events.h"
#include "core/core.h"
#include "exchange/backup.h"
#include "exchange/commands.h"

namespace orvel::exchange {

using nlohmann::json;

BackupImportResult import_backup(core::Core& core, const std::string& path) {
    const json doc = read_backup_document(path);
    const std::filesystem::path dicts = annotations::dict::dicts_folder(core);
    return core.with_db([&](core::Database& db) { return merge_backup(db, doc, dicts); });
}

app::CommandResult lib_backup_import(core::Core& core, const app::Args& args) {
    const std::string path = args.text("path");
    const BackupImportResult r = import_backup(core, path);
    app::emit_library_changed();
    nlohmann::ordered_json out;
    out["books"] = r.books;
    out["unmatched"] = r.unmatched;
    out["bookmarks"] = r.bookmarks;
    out["collections"] = r.collections;
    out["sessions"] = r.sessions;
    out["settings"] = r.settings;
    out["rows"] = r.rows;
    // The key appears only when true; its absence means no password was held back.
    if (r.password_kept) out["passwordKept"] = true;
    return out;
}

}  // namespace orvel::exchange
