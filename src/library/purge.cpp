/*
 * Ends the stay of books that have been in the trash too long. The expired ids are collected first
 * and each book is then purged by its own call, so the database is free between books.
 */
#include "library/purge.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/log.h"
#include "core/core.h"

namespace orvel::library {

void purge_book(core::Core& core, std::string_view id) {
    core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT folder FROM books WHERE id = ?1");
        st.bind(1, id);
        // This leaves only the lambda; the cached book is still evicted below.
        if (!st.step()) return;
        const bool in_library_folder = !st.is_null(0);
        // Releases the SELECT before the same row is deleted or updated.
        st = core::Statement();
        if (!in_library_folder) {
            db.prepare("DELETE FROM books WHERE id = ?1").bind(1, id).run();
            return;
        }
        db.prepare("UPDATE books SET hidden = 1, deleted_at = NULL WHERE id = ?1").bind(1, id).run();
        db.prepare("DELETE FROM bookmarks WHERE book_id = ?1").bind(1, id).run();
    });
    // The database mutex is released before the cache's is taken.
    core::evict_cached_book(core, id);
}

void purge_trash_older_than(core::Core& core, std::int64_t now_ms) {
    try {
        // The retention is 2,592,000,000 ms; a book trashed exactly that long ago stays, since the
        // comparison is strict.
        const std::int64_t cutoff = now_ms - k_trash_retention_ms;
        std::vector<std::string> ids = core.with_db([&](core::Database& db) {
            std::vector<std::string> out;
            auto st = db.prepare("SELECT id FROM books WHERE deleted_at IS NOT NULL AND deleted_at < ?1");
            st.bind(1, cutoff);
            while (st.step()) out.push_back(st.text(0));
            return out;
        });
        // Runs outside with_db because purge_book takes the database mutex itself.
        for (const auto& id : ids) purge_book(core, id);
    } catch (...) {
        // Whatever is left waits for the next start.
    }
}

void purge_old_trash(const std::shared_ptr<core::Core>& core) {
    // A null core is ignored, and a clock set before 1970 counts as 0.
    if (core) purge_trash_older_than(*core, std::max<std::int64_t>(0, app::now_unix_ms()));
}

}  // namespace orvel::library
