#include "annotations/commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "core/txt_cleanup.h"

namespace orvel::annotations {

app::CommandResult annot_set_txt_cleanup(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    const bool enabled = args.boolean("enabled");
    core.with_db([&](core::Database& db) {
        if (enabled) db.prepare("INSERT OR IGNORE INTO annot_txt_cleanup (book_id) VALUES (?1)").bind(1, book_id).run();
        else db.prepare("DELETE FROM annot_txt_cleanup WHERE book_id = ?1").bind(1, book_id).run();
    });
    // The set changes before the eviction, so a load that starts after it sees the new state.
    core::set_txt_cleanup_flag(book_id, enabled);
    core::evict_cached_book(core, book_id);
    return nullptr;
}

app::CommandResult annot_get_txt_cleanup(core::Core&, const app::Args& args) {
    return core::txt_cleanup_enabled(args.text("bookId"));
}

}  // namespace orvel::annotations
