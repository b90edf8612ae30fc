#include "core/schema.h"

#include <sqlite3.h>

namespace orvel::core {

void apply_pragmas(Database& db) {
    sqlite3_busy_timeout(db.raw(), 5000);
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;");
}

void apply_schema(Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

Database open_library_db(const std::filesystem::path& path) {
    Database db = Database::open(path);
    apply_pragmas(db);
    apply_schema(db);
    return db;
}

}  // namespace orvel::core
