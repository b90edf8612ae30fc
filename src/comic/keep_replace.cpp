#include "comic/keep_replace.h"
#include "comic/commands.h"

#include <filesystem>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "library/cover_cache.h"
#include "library/covers.h"
#include "library/import_book.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/txt_cleanup.h"
#include "platform/trash.h"
#include "util/failure.h"
#include "util/paths.h"

namespace orvel::comic {

namespace fs = std::filesystem;

namespace {

std::mutex g_mover_mu;
TrashMover g_mover;

std::optional<std::string> move_to_trash(const fs::path& path) {
    TrashMover mover;
    {
        std::lock_guard lock(g_mover_mu);
        mover = g_mover;
    }
    return mover ? mover(path) : platform::move_to_trash(path);
}

// The reading state a replacement carries over, in the books table's terms.
constexpr const char* k_copy_state =
    "UPDATE books SET progress = (SELECT progress FROM books WHERE id = ?2), "
    "position = (SELECT position FROM books WHERE id = ?2), "
    "finished = (SELECT finished FROM books WHERE id = ?2), "
    "favorite = (SELECT favorite FROM books WHERE id = ?2), "
    "last_opened = (SELECT last_opened FROM books WHERE id = ?2), "
    "finished_at = (SELECT finished_at FROM books WHERE id = ?2), "
    "rating = (SELECT rating FROM books WHERE id = ?2), "
    "secret = (SELECT secret FROM books WHERE id = ?2) WHERE id = ?1";

// Hands every row with the source's book id to the new book, in every table that has such a
// column (also tables added later). A row that would break a uniqueness rule stays behind.
void move_book_rows(core::Database& db, const std::string& new_id, const std::string& source_id) {
    std::vector<std::string> tables;
    {
        auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        while (st.step()) tables.push_back(st.text(0));
    }
    for (std::string name : tables) {
        std::erase(name, '"');
        // The name comes from the database's own catalogue, quoted, never from outside input.
        const std::string quoted = "\"" + name + "\"";
        bool has_book_id = false;
        {
            auto info = db.prepare("PRAGMA table_info(" + quoted + ")");
            while (info.step())
                if (!info.is_null(1) && info.text(1) == "book_id") has_book_id = true;
        }
        if (!has_book_id) continue;
        db.prepare("UPDATE OR IGNORE " + quoted + " SET book_id = ?1 WHERE book_id = ?2").bind_all(new_id, source_id).run();
    }
    db.prepare(k_copy_state).bind_all(new_id, source_id).run();
}

bool in_txt_cleanup_table(core::Database& db, const std::string& id) {
    return db.prepare("SELECT 1 FROM annot_txt_cleanup WHERE book_id = ?1").bind(1, id).step();
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return util::canonical_path(a) == util::canonical_path(b);
}

}  // namespace

void set_trash_mover(TrashMover mover) {
    std::lock_guard lock(g_mover_mu);
    g_mover = std::move(mover);
}

core::Book replace_original_book(core::Core& core, std::string_view source_id, const std::string& new_path) {
    const core::Book source = core::book_by_id(core, source_id);
    // The book's own file: there is nothing to replace, and recycling it would lose the book.
    if (same_file(source.path, new_path)) return source;

    const core::Book added = library::import_book_file(core, new_path);
    // The import took the source's own row over (its file was gone): the state is already there.
    if (added.id == source.id) return added;

    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        move_book_rows(db, added.id, source.id);
        tx.commit();
        // The clean-up switch is also kept in memory; follow the rows that moved.
        if (core::txt_cleanup_enabled(source.id)) {
            if (in_txt_cleanup_table(db, added.id)) core::set_txt_cleanup_flag(added.id, true);
            if (!in_txt_cleanup_table(db, source.id)) core::set_txt_cleanup_flag(source.id, false);
        }
    });

    core::evict_cached_book(core, source.id);
    if (auto failed = move_to_trash(source.path)) throw Failure(*failed);

    core.with_db([&](core::Database& db) { db.prepare("DELETE FROM books WHERE id = ?1").bind(1, source.id).run(); });

    if (library::has_custom_cover(core, source.id)) {
        const fs::path data = core.folders().data;
        std::error_code ec;
        fs::rename(library::custom_cover_path(data, source.id), library::custom_cover_path(data, added.id), ec);
        library::delete_cover_cache(core, added.id);
    }
    library::remove_custom_cover(core, source.id);
    return core::book_by_id(core, added.id);
}

app::CommandResult comic_keep_both(core::Core& core, const app::Args& args) {
    const std::string path = args.text("newPath");
    if (path.empty()) args.fail("newPath", "empty path");
    const core::Book book = library::import_book_file(core, path);
    app::emit_library_changed();
    return core::serialize_book(book);
}

app::CommandResult comic_replace_original(core::Core& core, const app::Args& args) {
    const std::string id = args.text("bookId");
    const std::string path = args.text("newPath");
    if (path.empty()) args.fail("newPath", "empty path");
    const core::Book book = replace_original_book(core, id, path);
    app::emit_library_changed();
    return core::serialize_book(book);
}

}  // namespace orvel::comic
