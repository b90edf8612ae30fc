// A backup file as the import reads it: the archive, the checks and strict reading of its
// document, then the merge into a small library in memory, whose tables and columns the file
// names. Inputs that are not a ZIP archive are taken as the document's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/schema.h"
#include "exchange/backup.h"
#include "util/failure.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    nlohmann::json doc;
    try {
        if (!bytes.starts_with("PK")) bytes = exchange::backup_archive_bytes(bytes);
        doc = exchange::parse_backup_archive(std::move(bytes), 4u << 20);
    } catch (const Failure&) {
        return 0;
    }
    // A fresh library per input, so that one input's rows do not decide the next one's path.
    core::Database db = core::open_library_db(":memory:");
    db.exec("INSERT INTO books (id, path, title, format, kind, added_at) VALUES "
            "('a', '/lib/a.epub', 'A', 'epub', 'text', 1), ('b', '/lib/b.epub', 'B', 'epub', 'text', 1)");
    try {
        (void)exchange::merge_backup(db, doc, "/fuzz/data/dicts");
    } catch (const Failure&) {
        // A refused section, or a row the database refuses: the whole merge is rolled back.
    }
    return 0;
}
