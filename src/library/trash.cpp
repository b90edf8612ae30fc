/*
 * Puts books into the trash, brings them back and removes them for good, by id or all at once.
 * Each command works through a list of ids, from the arguments or a query, and then emits one
 * library-changed event for the whole batch. Permanent removal goes through purge_book, except in
 * lib_delete_files, which takes away the file, the row, the custom cover and the extracted folder
 * itself.
 */
#include "library/commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/log.h"
#include "library/cover_cache.h"
#include "library/covers.h"
#include "reader/reading_state.h"
#include "core/book.h"
#include "core/core.h"
#include "core/db.h"
#include "core/visibility.h"
#include "library/purge.h"
#include "platform/trash.h"
#include "util/paths.h"

namespace orvel::library {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

}  // namespace

app::CommandResult lib_trash(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    core.with_db([&](core::Database& db) {
        for (const auto& id : ids) reader::soft_delete_book(db, id);
    });
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_restore(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    core.with_db([&](core::Database& db) {
        // An id without a row updates nothing and raises no error; a book that is not in the trash
        // stays as it is.
        for (const auto& id : ids) db.prepare_cached("UPDATE books SET deleted_at = NULL WHERE id = ?1")->bind(1, id).run();
    });
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_delete_forever(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    for (const auto& id : ids) purge_book(core, id);
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_empty_trash(core::Core& core, const app::Args&) {
    // The ids are collected first, so the query and its with_db call have ended before purge_book
    // starts.
    const std::vector<std::string> ids = core.with_db([&](core::Database& db) {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT id FROM books WHERE " + std::string(core::trashed_books_filter()));
        while (st.step()) out.push_back(st.text(0));
        return out;
    });
    for (const auto& id : ids) purge_book(core, id);
    app::emit_library_changed();
    return static_cast<std::int64_t>(ids.size());
}

app::CommandResult lib_delete_files(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    std::uint64_t deleted = 0;
    ordered_json failed = ordered_json::array();
    for (const auto& id : ids) {
        auto book = core.with_db([&](core::Database& db) { return core::select_book_by_id(db, id); });
        // An unknown id counts neither as deleted nor as failed.
        if (!book) continue;
        // The cache must not hold the file open while it moves.
        core::evict_cached_book(core, id);
        std::error_code ec;
        if (fs::exists(book->path, ec)) {
            if (auto err = platform::move_to_trash(book->path)) {
                app::log_warn("could not move a book file to the trash: " + *err);
                failed.push_back(book->title);
                // The row is kept, so the book stays in the library and the command can be run on
                // it again.
                continue;
            }
        }
        // Reached only once the move has succeeded or no file was found to move.
        core.with_db([&](core::Database& db) { db.prepare("DELETE FROM books WHERE id = ?1").bind(1, id).run(); });
        library::remove_custom_cover(core, id);
        // Ids come from the catalogue, yet only a plain id names a folder below the cache.
        if (library::is_cover_id(id)) fs::remove_all(core.folders().extract / id, ec);
        // With three ids, one unknown and one whose move fails, deleted ends at 1 and failed holds
        // one title.
        ++deleted;
    }
    app::emit_library_changed();
    ordered_json out;
    out["deleted"] = deleted;
    out["failed"] = std::move(failed);
    return out;
}

}  // namespace orvel::library
