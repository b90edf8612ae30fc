/*
 * Writes a user's metadata edits to a book's row, and takes them back by importing the file again.
 * An edit passes check_meta_patch, which tests only types, and then apply_book_meta, whose reads
 * of the patch rely on that check. Writing sets the book's meta_locked column. A reset has to
 * clear that column before the import, and puts it back if the import fails.
 */
#include "library/organize/meta_edit.h"
#include "library/commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "library/cover_cache.h"
#include "library/import_book.h"
#include "core/core.h"
#include "core/db.h"
#include "util/failure.h"
#include "util/unicode.h"

namespace orvel::library {

namespace {

using nlohmann::json;

// A trimmed text, or NULL when nothing is left.
std::optional<std::string> text_or_null(const json& v) {
    // `v` must hold a string, or get_ref throws. The trimmed view points into `v`, so the result
    // is copied out.
    auto t = util::trim_ws(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Null counts as not given, so it leaves a field alone. To clear author, series or description the
// patch carries a blank string; volume has clearVolume for this.
bool given(const json& patch, const char* key) {
    auto it = patch.find(key);
    return it != patch.end() && !it->is_null();
}

}  // namespace

void check_meta_patch(const app::Args& args, const json& patch) {
    if (!patch.is_object())
        args.fail("patch", fmt::format("invalid type: {}, expected struct MetaPatch", app::describe_json_value(patch)));
    for (const char* key : {"title", "author", "series", "description"})
        if (given(patch, key) && !patch[key].is_string())
            args.fail("patch", fmt::format("invalid type: {}, expected a string", app::describe_json_value(patch[key])));
    if (given(patch, "volume") && !patch["volume"].is_number())
        args.fail("patch", fmt::format("invalid type: {}, expected f64", app::describe_json_value(patch["volume"])));
    // Unlike the other fields, clearVolume may not be null: apply_book_meta reads it with value(),
    // which throws when the key is present with a type that is not a boolean.
    if (patch.contains("clearVolume") && !patch["clearVolume"].is_boolean())
        args.fail("patch",
                  fmt::format("invalid type: {}, expected a boolean", app::describe_json_value(patch["clearVolume"])));
}

// Each field has its own UPDATE, so the caller needs a transaction around the call for all of them
// to land together. An empty patch still locks the row.
void apply_book_meta(core::Database& db, std::string_view id, const json& patch) {
    if (given(patch, "title")) {
        auto title = util::trim_ws(patch["title"].get_ref<const std::string&>());
        // A blank title is ignored, whereas a blank author becomes NULL. The search key is derived
        // from the trimmed title and written in the same statement, so the two cannot drift apart.
        if (!title.empty())
            db.prepare_cached("UPDATE books SET title = ?1, title_chosung = ?2 WHERE id = ?3")
                ->bind_all(title, util::chosung_key(title), id)
                .run();
    }
    if (given(patch, "author"))
        db.prepare_cached("UPDATE books SET author = ?1 WHERE id = ?2")->bind_all(text_or_null(patch["author"]), id).run();
    if (given(patch, "series"))
        db.prepare_cached("UPDATE books SET series = ?1 WHERE id = ?2")->bind_all(text_or_null(patch["series"]), id).run();
    // Clearing wins over a number: {"clearVolume": true, "volume": 3} leaves the volume NULL.
    if (patch.value("clearVolume", false))
        db.prepare_cached("UPDATE books SET volume = NULL WHERE id = ?1")->bind_all(id).run();
    else if (given(patch, "volume"))
        db.prepare_cached("UPDATE books SET volume = ?1 WHERE id = ?2")->bind_all(patch["volume"].get<double>(), id).run();
    if (given(patch, "description"))
        db.prepare_cached("UPDATE books SET description = ?1 WHERE id = ?2")
            ->bind_all(text_or_null(patch["description"]), id)
            .run();
    db.prepare_cached("UPDATE books SET meta_locked = 1 WHERE id = ?1")->bind_all(id).run();
}

app::CommandResult lib_update_meta(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const json& patch = args.any("patch");
    // Checked before the lock is taken, so a patch of the wrong shape never opens a transaction.
    check_meta_patch(args, patch);
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        apply_book_meta(db, id, patch);
        tx.commit();
    });
    app::emit_library_changed();
    return nullptr;
}

// Works in three steps: unlock the row and remember its old values, import the file, then drop the
// cached cover. The import runs outside with_db, so the database is not held while the file is
// read.
app::CommandResult lib_reset_meta(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    // What the later steps need once the row has been changed: the path for the import, and the
    // two columns to put back if it fails.
    struct Before {
        std::string path;
        std::int64_t locked = 0;
        std::optional<std::string> description;
    };
    const Before before = core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT path, meta_locked, description FROM books WHERE id = ?1");
        st.bind(1, id);
        if (!st.step()) throw Failure("Query returned no rows");
        // Copied out before the UPDATE below overwrites two of these columns.
        Before b{st.text(0), st.int64(1), st.opt_text(2)};
        db.prepare("UPDATE books SET meta_locked = 0, description = NULL WHERE id = ?1").bind_all(id).run();
        return b;
    });
    // The row is unlocked now, so the import writes what the file says (and revives the book).
    try {
        library::import_book_file(core, before.path);
    } catch (const Failure&) {
        // The file could not be read again: the user's edits and the lock stay as they were.
        core.with_db([&](core::Database& db) {
            db.prepare("UPDATE books SET meta_locked = ?1, description = ?2 WHERE id = ?3")
                .bind_all(before.locked, before.description, id)
                .run();
        });
        // The caller still gets the import's error; the cached cover is left alone and no change
        // event is sent.
        throw;
    }
    // The cover is made again from the file; a cover the user chose stays.
    library::delete_cover_cache(core, id);
    app::emit_library_changed();
    return nullptr;
}

}  // namespace orvel::library
