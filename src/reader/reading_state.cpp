/*
 * Stores what happens to a book while it is read: its position and progress, the favorite and
 * finished marks, and its move to the trash. The commands read their arguments, then run their SQL
 * inside core.with_db; the helpers that take a Database work inside such a call and do no locking
 * themselves. The commands answer null, so a caller learns nothing from them about whether a row
 * matched.
 */
#include "reader/reading_state.h"
#include "reader/commands.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "core/core.h"
#include "library/privacy/incognito.h"
#include "util/paths.h"

namespace orvel::reader {

namespace {

std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

}  // namespace

void set_book_flag(core::Database& db, std::string_view id, std::string_view flag, bool value) {
    if (flag == "favorite") {
        db.prepare("UPDATE books SET favorite = ?1 WHERE id = ?2").bind_all(value, id).run();
        return;
    }
    db.prepare("UPDATE books SET finished = ?1 WHERE id = ?2").bind_all(value, id).run();
    auto st = db.prepare("UPDATE books SET finished_at = ?1 WHERE id = ?2");
    // Setting the mark again on a finished book stamps a new time, while save_progress keeps the
    // first one.
    if (value) st.bind(1, now());
    else st.bind(1, nullptr);
    st.bind(2, id).run();
}

void soft_delete_book(core::Database& db, std::string_view id) {
    db.prepare("UPDATE books SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL").bind_all(now(), id).run();
}

app::CommandResult save_progress(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string position = args.text("position");
    double progress = args.number("progress");
    // In incognito nothing of the visit is kept, not even last_opened, and the answer is the same
    // as after a save.
    if (library::incognito_flag()) return nullptr;
    progress = std::clamp(progress, 0.0, 1.0);
    const std::int64_t time = now();
    core.with_db([&](core::Database& db) {
        // The CASE expressions see the row as it was before the update, so `finished = 0` tests
        // the old mark. Progress 0.996 on an unfinished book stamps the time and sets the mark;
        // going back to 0.5 later changes neither.
        db.prepare_cached(
              "UPDATE books SET position = ?1, progress = ?2, last_opened = ?3,\n"
              "    finished_at = CASE WHEN ?2 >= 0.995 AND finished = 0 THEN ?3 ELSE finished_at END,\n"
              "    finished = CASE WHEN ?2 >= 0.995 THEN 1 ELSE finished END\n"
              "WHERE id = ?4")
            ->bind_all(position, progress, time, id)
            .run();
    });
    return nullptr;
}

app::CommandResult set_finished(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const bool value = args.boolean("value");
    core.with_db([&](core::Database& db) { set_book_flag(db, id, "finished", value); });
    return nullptr;
}

app::CommandResult set_favorite(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const bool value = args.boolean("value");
    core.with_db([&](core::Database& db) { set_book_flag(db, id, "favorite", value); });
    return nullptr;
}

app::CommandResult remove_book(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    core.with_db([&](core::Database& db) { soft_delete_book(db, id); });
    // The database lock is released before the cache's is taken.
    core.evict_book(id);
    // Sent last, when the row and the cached book are both dealt with, so that a listener reading
    // the library at once meets the new state.
    app::emit_library_changed();
    return nullptr;
}

}  // namespace orvel::reader
