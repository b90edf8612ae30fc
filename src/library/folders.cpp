/*
 * Carries out the commands that add, rescan, remove and list library folders. Adding goes through
 * the scanner first and the watcher second, so a folder whose scan throws is not watched. Commands
 * that alter the library end by announcing the change, and those that scan also have the book list
 * prepared ahead when there is reason to.
 */
#include "library/folders.h"
#include "library/commands.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "library/list/books_list.h"
#include "library/list/library_query.h"
#include "library/import_book.h"
#include "core/book.h"
#include "core/book_json.h"
#include "core/core.h"
#include "exchange/calibre_link.h"
#include "app/events.h"
#include "library/scan/scan.h"
#include "library/scan/watcher.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

json rescan_result(const scan::ScanResult& r) {
    json out = json::object();
    out["added"] = r.added;
    out["removed"] = r.removed;
    out["total"] = r.total;
    return out;
}

}  // namespace

app::CommandResult add_folder(core::Core& core, const app::Args& args) {
    std::string path = args.text("path");
    scan::ScanResult r = scan::add_library_folder(core, path);
    scan::watch_folder(util::path_text(util::canonical_path(path)));
    if (r.changed != 0) warm_library_list_soon(core);
    app::emit_library_changed();
    return rescan_result(r);
}

app::CommandResult add_paths(core::Core& core, const app::Args& args) {
    std::vector<std::string> paths = args.texts("paths");
    json books = json::array();
    std::vector<std::string> to_watch;
    for (const auto& entry : paths) {
        std::error_code ec;
        // A path whose status cannot be read takes the file branch, where the import fails and the
        // entry is skipped.
        if (fs::is_directory(fs::status(entry, ec)) && !ec) {
            std::string folder = util::path_text(util::canonical_path(entry));
            try {
                scan::add_library_folder(core, entry);
            } catch (const Failure&) {
                // One bad entry does not stop the others: it is left out of the answer and is not
                // watched.
                continue;
            }
            // Read again after each folder so that it includes the books just added. The answer
            // takes every visible book under the folder, also those known before.
            auto list = core.with_db([](core::Database& db) { return visible_book_rows(db, "title"); });
            for (const std::uint32_t i : list->order())
                if (scan::path_is_under(list->text(list->row(i).path), folder)) books.push_back(list->record(i));
            to_watch.push_back(folder);
        } else {
            try {
                books.push_back(core::serialize_book(import_book_file(core, entry)));
            } catch (const Failure&) {
            }
        }
    }
    // Watching starts after all entries have been imported.
    for (const auto& f : to_watch) scan::watch_folder(f);
    if (!to_watch.empty()) warm_library_list_soon(core);
    app::emit_library_changed();
    return books;
}

app::CommandResult rescan(core::Core& core, const app::Args&) {
    scan::ScanResult r = scan::rescan_all_folders(core);
    exchange::calibre_auto_sync(core);
    if (r.changed != 0) warm_library_list_soon(core);
    app::emit_library_changed();
    return rescan_result(r);
}

void remove_library_folder(core::Database& db, const std::string& path) {
    // The row has to go before the owner is looked up, or the folder would be found as its own
    // heir. With "/books" also registered, removing "/books/sf" hands its books to "/books"; with
    // no such parent they are deleted.
    db.prepare_cached("DELETE FROM folders WHERE path = ?1")->bind(1, path).run();
    std::string heir = scan::owning_folder(scan::list_folder_paths(db), path);
    if (heir.empty()) {
        db.prepare_cached("DELETE FROM books WHERE folder = ?1")->bind(1, path).run();
    } else {
        db.prepare_cached("UPDATE books SET folder = ?2 WHERE folder = ?1")->bind_all(path, heir).run();
    }
}

app::CommandResult remove_folder(core::Core& core, const app::Args& args) {
    // Used as given, without canonical_path, so it must equal the stored path.
    std::string path = args.text("path");
    scan::unwatch_folder(path);
    core.with_db([&](core::Database& db) { remove_library_folder(db, path); });
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult list_folders(core::Core& core, const app::Args&) {
    auto folders = core.with_db([](core::Database& db) { return scan::list_folder_paths(db); });
    return json(folders);
}

}  // namespace orvel::library
