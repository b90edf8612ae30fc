/*
 * Stores, lists and deletes bookmarks in the database. The commands read their arguments first,
 * run their SQL inside with_db and answer with JSON. Adding and listing build their objects
 * through the same helper, so a new bookmark has the same keys as a listed one. The position is a
 * text that is stored and returned as given; nothing here interprets it.
 */
#include "reader/commands.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "util/paths.h"

namespace orvel::reader {

using nlohmann::ordered_json;

namespace {

ordered_json bookmark_json(std::int64_t id, const std::string& book_id, const std::string& position,
                           const std::string& label, std::int64_t created_at) {
    ordered_json j;
    j["id"] = id;
    j["bookId"] = book_id;
    j["position"] = position;
    j["label"] = label;
    j["createdAt"] = created_at;
    return j;
}

// A row whose values are not of the bookmark's types fails the whole list.
void check_bookmark_row(const core::Statement& st) {
    // In the order of the columns selected by list_bookmarks. A column added there needs its type
    // here and a higher loop bound. The check is needed because SQLite can store a value of
    // another type than the column declares.
    static constexpr core::ColumnType k_types[] = {core::ColumnType::Integer, core::ColumnType::Text,
                                                   core::ColumnType::Text, core::ColumnType::Text,
                                                   core::ColumnType::Integer};
    for (int i = 0; i < 5; ++i)
        if (st.column_type(i) != k_types[i]) throw core::DbError(fmt::format("Invalid column type at index: {}", i));
}

}  // namespace

app::CommandResult add_bookmark(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    const std::string position = args.text("position");
    const std::string label = args.text("label");
    auto [id, created_at] = core.with_db([&](core::Database& db) {
        const auto now = static_cast<std::int64_t>(util::now_ms());
        db.prepare("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, ?3, ?4)")
            .bind_all(book_id, position, label, now)
            .run();
        // Read under the same lock so that no other insert comes between.
        return std::pair{db.last_insert_rowid(), now};
    });
    // Built from the values just written, without reading the row back.
    return bookmark_json(id, book_id, position, label, created_at);
}

app::CommandResult list_bookmarks(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    ordered_json out = ordered_json::array();
    core.with_db([&](core::Database& db) {
        // Newest first; bookmarks made in the same millisecond have no set order. A book without
        // bookmarks gives an empty array.
        auto st = db.prepare_cached(
            "SELECT id, book_id, position, label, created_at FROM bookmarks WHERE book_id = ?1 ORDER BY created_at "
            "DESC");
        st->bind(1, book_id);
        while (st->step()) {
            check_bookmark_row(*st);
            out.push_back(bookmark_json(st->int64(0), st->text(1), st->text(2), st->text(3), st->int64(4)));
        }
    });
    return out;
}

app::CommandResult delete_bookmark(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    // An id that matches no row deletes nothing and is answered with null as well.
    core.with_db([&](core::Database& db) { db.prepare("DELETE FROM bookmarks WHERE id = ?1").bind(1, id).run(); });
    return nullptr;
}

}  // namespace orvel::reader
