/*
 * Adds, edits, deletes and lists the rows of annot_highlights and answers with JSON records.
 * Commands read their arguments before entering core.with_db and do the database work inside it.
 * Rows become records through highlight_from_row, which goes by column position, so each SELECT
 * here begins with the columns of k_highlight_columns and puts joined ones after them. Adding and
 * updating check the colour before writing and answer with the row read back by highlight_by_id.
 */
#include "annotations/highlights.h"
#include "annotations/commands.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "library/privacy/secret.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::annotations {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view k_new_highlight_fields[] = {"bookId", "kind", "chapter", "start", "end", "text", "color", "note"};

// The input of annot_add_highlight as read, with its values still unchecked; colour, range and
// text are tested later, inside the database call.
struct NewHighlight {
    std::string book_id;
    std::string kind;
    std::int64_t chapter = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string text;
    std::string color;
    std::string note;
};

NewHighlight read_new_highlight(const app::Args& args) {
    const json input = args.record("input", "NewHighlight", k_new_highlight_fields);
    // The record's fields are read as strictly as the command's own arguments.
    app::Args fields(args.command(), input);
    // A missing key and a null are told apart: without the key the defaults below apply, while an
    // explicit null is refused before they are reached.
    for (std::string_view optional_key : {"kind", "note"})
        if (auto it = input.find(std::string(optional_key)); it != input.end() && it->is_null())
            fields.fail(optional_key, "invalid type: null, expected a string");
    NewHighlight h;
    h.book_id = fields.text("bookId");
    h.kind = fields.opt_text("kind").value_or("text");
    h.chapter = fields.i64("chapter");
    h.start = fields.i64("start");
    h.end = fields.i64("end");
    h.text = fields.text("text");
    h.color = fields.text("color");
    h.note = fields.opt_text("note").value_or("");
    return h;
}

// SQLite lets a column hold a value of another type than declared and converts it on reading, so
// the stored type is compared first. The index in the message counts from 0.
void check_column(const core::Statement& st, int col, core::ColumnType want) {
    if (st.column_type(col) != want) throw core::DbError(fmt::format("Invalid column type at index: {}", col));
}

}  // namespace

// Nothing is trimmed or lower-cased before the search, so "Yellow" is refused.
void check_highlight_color(std::string_view color) {
    if (std::ranges::find(k_highlight_colors, color) == k_highlight_colors.end()) throw Failure("unknown color");
}

// Reads the row the statement stands on and does not step it. Columns past 10 are ignored, which
// lets annot_all_highlights append the book's own.
ordered_json highlight_from_row(const core::Statement& st) {
    using core::ColumnType;
    // One entry for each name in k_highlight_columns, in the same order: id is Integer at 0,
    // book_id Text at 1. A change to that list needs this table, the loop bound and the reads
    // below changed with it.
    static constexpr ColumnType k_types[] = {ColumnType::Integer, ColumnType::Text,    ColumnType::Text,
                                             ColumnType::Integer, ColumnType::Integer, ColumnType::Integer,
                                             ColumnType::Text,    ColumnType::Text,    ColumnType::Text,
                                             ColumnType::Integer, ColumnType::Integer};
    // All types are checked before the first value is read, so a bad column throws before any of
    // the record is built.
    for (int i = 0; i < 11; ++i) check_column(st, i, k_types[i]);
    ordered_json h;
    h["id"] = st.int64(0);
    h["bookId"] = st.text(1);
    h["kind"] = st.text(2);
    h["chapter"] = st.int64(3);
    h["start"] = st.int64(4);
    h["end"] = st.int64(5);
    h["text"] = st.text(6);
    h["color"] = st.text(7);
    h["note"] = st.text(8);
    h["createdAt"] = st.int64(9);
    h["updatedAt"] = st.int64(10);
    return h;
}

// Also serves annot_update_highlight as its test that the row exists.
ordered_json highlight_by_id(core::Database& db, std::int64_t id) {
    auto st = db.prepare_cached(fmt::format("SELECT {} FROM annot_highlights WHERE id = ?1", k_highlight_columns));
    st->bind(1, id);
    if (!st->step()) throw Failure("highlight not found");
    return highlight_from_row(*st);
}

app::CommandResult annot_add_highlight(core::Core& core, const app::Args& args) {
    const NewHighlight h = read_new_highlight(args);
    return core.with_db([&](core::Database& db) {
        // The colour is checked first, so a bad colour is named even when the passage is empty too.
        check_highlight_color(h.color);
        // Start must lie strictly before end: 5 to 5 is refused, 5 to 6 passes. Trimming serves
        // only this test; the text is stored with its own spaces.
        if (h.start >= h.end || util::trim_ws(h.text).empty()) throw Failure("empty highlight");
        const auto now = static_cast<std::int64_t>(util::now_ms());
        // Nine values fill ten columns: ?9 goes into both created_at and updated_at, so they start
        // equal. The name "end" is quoted because END is an SQL keyword.
        db.prepare(
              "INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
            .bind_all(h.book_id, h.kind, h.chapter, h.start, h.end, h.text, h.color, h.note, now)
            .run();
        // Read back under the same lock: the answer is exactly the row written.
        return highlight_by_id(db, db.last_insert_rowid());
    });
}

app::CommandResult annot_update_highlight(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    const std::string color = args.text("color");
    const std::string note = args.text("note");
    return core.with_db([&](core::Database& db) {
        check_highlight_color(color);
        const auto now = static_cast<std::int64_t>(util::now_ms());
        // An UPDATE that matches no row is no error in SQL, so an unknown id passes here and is
        // reported by the read that follows.
        db.prepare("UPDATE annot_highlights SET color = ?2, note = ?3, updated_at = ?4 WHERE id = ?1")
            .bind_all(id, color, note, now)
            .run();
        return highlight_by_id(db, id);
    });
}

app::CommandResult annot_delete_highlight(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    // Deleting an id that has no row changes nothing and still succeeds.
    core.with_db([&](core::Database& db) { db.prepare("DELETE FROM annot_highlights WHERE id = ?1").bind(1, id).run(); });
    return nullptr;
}

app::CommandResult annot_list_highlights(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    // Starts as an array, so a book without highlights answers [] and not null.
    ordered_json out = ordered_json::array();
    core.with_db([&](core::Database& db) {
        // The id breaks ties, so highlights at the same place keep the order they were made in.
        auto st = db.prepare_cached(fmt::format(
            "SELECT {} FROM annot_highlights WHERE book_id = ?1 ORDER BY chapter, start, id", k_highlight_columns));
        st->bind(1, book_id);
        while (st->step()) out.push_back(highlight_from_row(*st));
    });
    return out;
}

namespace {

// Puts "h." before each column name, since books has an id and a kind too and the bare names would
// be ambiguous in the join: "id, book_id" becomes "h.id, h.book_id". Names are split at a comma
// plus one space, so k_highlight_columns must keep that spacing.
std::string prefixed_highlight_columns() {
    std::string out;
    std::string_view rest = k_highlight_columns;
    while (!rest.empty()) {
        auto comma = rest.find(", ");
        // At the last name comma is npos, so substr takes all that remains; rest is then emptied,
        // which ends the loop.
        std::string_view name = rest.substr(0, comma);
        if (!out.empty()) out += ", ";
        out += "h.";
        out += name;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    return out;
}

}  // namespace

app::CommandResult annot_all_highlights(core::Core& core, const app::Args& args) {
    const std::string query = args.text("query");
    ordered_json out = ordered_json::array();
    core.with_db([&](core::Database& db) {
        // A query of nothing but whitespace becomes an empty needle, which lets every row through
        // below.
        const std::string needle = util::to_lower_full(util::trim_ws(query));
        // The shelf's state is read once; the filter text holds no outside input.
        const std::string condition = library::secret_books_filter("b.id");
        static const std::string columns = prefixed_highlight_columns();
        // The inner join leaves out highlights whose book_id matches no row in books. The id
        // settles the order of highlights changed in the same millisecond.
        auto st = db.prepare_cached(fmt::format(
            "SELECT {}, b.title, b.author, b.kind FROM annot_highlights h JOIN books b ON b.id = h.book_id WHERE {} "
            "ORDER BY h.updated_at DESC, h.id DESC",
            columns, condition));
        // The search is a plain substring test in memory, so "%" and "_" in it match only themselves.
        auto contains = [&](const std::string& field) {
            return util::to_lower_full(field).find(needle) != std::string::npos;
        };
        while (st->step()) {
            ordered_json h = highlight_from_row(*st);
            // Columns 11 to 13 are the book's title, author and kind; only the author may be null.
            // They are checked before the search test, so a bad type fails the whole list even in
            // a row the search would skip.
            check_column(*st, 11, core::ColumnType::Text);
            check_column(*st, 13, core::ColumnType::Text);
            const auto author_type = st->column_type(12);
            if (author_type != core::ColumnType::Text && author_type != core::ColumnType::Null)
                throw core::DbError("Invalid column type at index: 12");
            std::string title = st->text(11);
            // A row is skipped only when the needle is in none of text, note and title. The author
            // is returned but not searched.
            if (!needle.empty() && !contains(h["text"].get_ref<const std::string&>()) &&
                !contains(h["note"].get_ref<const std::string&>()) && !contains(title))
                continue;
            // The title is moved only now, because the search above still needed it.
            h["bookTitle"] = std::move(title);
            if (auto author = st->opt_text(12)) h["bookAuthor"] = std::move(*author);
            else h["bookAuthor"] = nullptr;
            h["bookKind"] = st->text(13);
            out.push_back(std::move(h));
        }
    });
    return out;
}

}  // namespace orvel::annotations
