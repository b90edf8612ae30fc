/*
 * Applies edits to tags, ratings, shelves, flags and reading progress for lists of books, and
 * answers two reads: the tag counts and one book's details. An editing command takes its arguments
 * out first, so that one of the wrong type fails before the database is touched. It then runs its
 * statements through in_transaction and emits the library-changed event once that has returned.
 * Resetting progress returns the states it cleared in the shape that restoring accepts, so the two
 * together give undo.
 */
#include "library/organize/edits.h"
#include "library/commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "library/covers.h"
#include "reader/reading_state.h"
#include "core/book.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/db.h"
#include "core/visibility.h"
#include "library/list/extras.h"
#include "util/unicode.h"

namespace orvel::library {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs `f` in one transaction under the database lock: every row of the call changes, or none.
template <class F>
decltype(auto) in_transaction(core::Core& core, F&& f) {
    // The lock is held for the whole lambda, so the commit happens before another caller can get
    // in. An exception from `f` skips the commit, and leaving the scope without one undoes the
    // statements already run.
    return core.with_db([&](core::Database& db) -> decltype(auto) {
        core::Transaction tx(db);
        // A void result cannot be kept in a variable, hence the two branches; in both, the commit
        // comes after the last statement of `f`.
        if constexpr (std::is_void_v<decltype(f(db))>) {
            f(db);
            tx.commit();
        } else {
            auto out = f(db);
            tx.commit();
            // The name must stay without parentheses: under decltype(auto), `(out)` would return a
            // reference to a local.
            return out;
        }
    });
}

// A reading-state value that may be null: absent and null both mean NULL.
template <class T>
std::optional<T> opt_field(const app::Args& args, const json& state, const char* key, bool (json::*is)() const noexcept,
                           const char* want) {
    // The caller passes the json type test as a member pointer, so one function serves both
    // strings and integers. With "position": null or no such key the result is empty, and the
    // column is later written as NULL.
    auto it = state.find(key);
    if (it == state.end() || it->is_null()) return std::nullopt;
    // The conversion below relies on this call not returning, as do the checks in read_state.
    if (!((*it).*is)()) args.fail("states", fmt::format("invalid type: {}, expected {}", app::describe_json_value(*it), want));
    return it->get<T>();
}

// One book's reading columns as the caller hands them back. The optional members stand for columns
// that may be NULL; progress is kept as given and brought into range only when it is written.
struct ReadingState {
    std::string id;
    double progress = 0;
    std::optional<std::string> position;
    bool finished = false;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> last_opened;
};

// Turns one element of `states` into a ReadingState, or fails the whole call with an error on that
// argument. The id, progress and finished fields are required; the other three may be left out.
ReadingState read_state(const app::Args& args, const json& v) {
    static constexpr std::string_view fields[] = {"id", "progress", "position", "finished", "finishedAt", "lastOpened"};
    auto obj = app::record_object(v, "ReadingState", fields);
    if (!obj) args.fail("states", obj.error());
    // Presence is checked before the lookups below, because operator[] does not report a missing
    // key as an error.
    for (const char* key : {"id", "progress", "finished"})
        if (!obj->contains(key)) args.fail("states", fmt::format("missing field `{}`", key));
    ReadingState s;
    const json& id = (*obj)["id"];
    if (!id.is_string()) args.fail("states", fmt::format("invalid type: {}, expected a string", app::describe_json_value(id)));
    s.id = id.get<std::string>();
    const json& progress = (*obj)["progress"];
    // Any JSON number will do here, so 1 is read as 1.0. The two time fields are stricter:
    // is_number_integer turns 1.0 away.
    if (!progress.is_number())
        args.fail("states", fmt::format("invalid type: {}, expected f64", app::describe_json_value(progress)));
    s.progress = progress.get<double>();
    const json& finished = (*obj)["finished"];
    if (!finished.is_boolean())
        args.fail("states", fmt::format("invalid type: {}, expected a boolean", app::describe_json_value(finished)));
    s.finished = finished.get<bool>();
    s.position = opt_field<std::string>(args, *obj, "position", &json::is_string, "a string");
    s.finished_at = opt_field<std::int64_t>(args, *obj, "finishedAt", &json::is_number_integer, "i64");
    s.last_opened = opt_field<std::int64_t>(args, *obj, "lastOpened", &json::is_number_integer, "i64");
    return s;
}

}  // namespace

// Works in one pass over the code points. For "  ##sci  fi " the spaces and hashes are passed
// over, "sci" and "fi" are collected, and the result is "sci fi". A "#" further in is kept, so "a
// #b" stays as it is.
std::string normalize_tag(std::string_view text) {
    // Leading white space, then the "#" run directly after it, are skipped; from there the
    // text splits at white-space runs.
    enum { Space, Hashes, Body } phase = Space;
    // These are views into `text`, so nothing is copied until the words are joined.
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        // Decoding moves `i` past the character, so its first byte is remembered here; a word has
        // to end before the white space, which may itself be several bytes long.
        const std::size_t at = i;
        const char32_t c = util::decode_utf8(text, i);
        const bool ws = util::is_white_space(c);
        // The phase changes before the Body test below, so the character that ends the prefix is
        // already handled as part of the body and the first letter is not lost.
        if (phase == Space && !ws) phase = c == '#' ? Hashes : Body;
        else if (phase == Hashes && c != '#') phase = Body;
        if (phase == Body) {
            if (ws) {
                if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
                start = std::string_view::npos;
            } else if (start == std::string_view::npos) {
                start = at;
            }
        }
    }
    // A word that runs to the end of the text has no white space after it to close it in the loop.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Adds come before removals for each book, so a tag that is in both lists ends up absent. Tags to
// remove are compared exactly as given, without normalize_tag, so the caller must pass the stored
// spelling.
app::CommandResult lib_set_tags(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    const auto add = args.texts("add");
    const auto remove = args.texts("remove");
    std::vector<std::string> added;
    // A tag with nothing left after normalizing, such as "##", is dropped without an error.
    for (const auto& t : add)
        if (auto n = normalize_tag(t); !n.empty()) added.push_back(std::move(n));
    in_transaction(core, [&](core::Database& db) {
        // With OR IGNORE, a row that would break a uniqueness rule is skipped instead of failing
        // the whole transaction.
        auto ins = db.prepare_cached("INSERT OR IGNORE INTO book_tags (book_id, tag) VALUES (?1, ?2)");
        auto del = db.prepare_cached("DELETE FROM book_tags WHERE book_id = ?1 AND tag = ?2");
        for (const auto& id : ids) {
            for (const auto& t : added) {
                // The statement is reused for each pair, and SQLite refuses new bindings on a
                // statement that has been stepped and not reset.
                ins->reset();
                ins->bind_all(id, t).run();
            }
            for (const auto& t : remove) {
                del->reset();
                del->bind_all(id, t).run();
            }
        }
    });
    // Sent once the transaction is committed and the lock released, so a listener that reads the
    // library at once finds the new rows.
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_all_tags(core::Core& core, const app::Args&) {
    // Read under the database mutex, written after it is released.
    auto counts = core.with_db([&](core::Database& db) {
        // The inner SELECT keeps tags of books that are not visible out of the counts; a tag
        // carried only by such books does not appear at all. Equal counts are ordered by tag,
        // which keeps the list stable between calls.
        auto st = db.prepare(fmt::format(
            "SELECT tag, COUNT(*) FROM book_tags WHERE book_id IN (SELECT id FROM books WHERE {})\n"
            "GROUP BY tag ORDER BY COUNT(*) DESC, tag",
            core::visible_books_filter()));
        std::vector<std::pair<std::string, std::int64_t>> rows;
        while (st.step()) rows.emplace_back(st.text(0), st.int64(1));
        return rows;
    });
    ordered_json out = ordered_json::array();
    for (auto& [tag, count] : counts) {
        ordered_json row;
        row["tag"] = std::move(tag);
        row["count"] = count;
        out.push_back(std::move(row));
    }
    return out;
}

// Out-of-range ratings are pulled in rather than refused: 9 is stored as 5 and -2 as 0.
app::CommandResult lib_set_rating(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    const std::int64_t rating = std::clamp<std::int64_t>(args.i64("rating"), 0, 5);
    in_transaction(core, [&](core::Database& db) {
        auto st = db.prepare("UPDATE books SET rating = ?1 WHERE id = ?2");
        for (const auto& id : ids) {
            st.reset();
            st.bind_all(rating, id).run();
        }
    });
    app::emit_library_changed();
    return nullptr;
}

// Sets or clears the shelf of the given books. Null clears it, and so does a string that is not
// one of the three known names, while a value of another type fails the call.
app::CommandResult lib_set_shelf(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    const json& given = args.value("shelf");
    if (!given.is_null() && !given.is_string())
        args.fail("shelf", fmt::format("invalid type: {}, expected a string", app::describe_json_value(given)));
    std::optional<std::string> shelf;
    if (given.is_string()) {
        const auto& s = given.get_ref<const std::string&>();
        if (s == "text" || s == "comic" || s == "pdf") shelf = s;
    }
    in_transaction(core, [&](core::Database& db) {
        auto st = db.prepare("UPDATE books SET shelf = ?1 WHERE id = ?2");
        for (const auto& id : ids) {
            st.reset();
            // An empty `shelf` is bound as NULL.
            st.bind_all(shelf, id).run();
        }
    });
    app::emit_library_changed();
    return nullptr;
}

// The flag name is passed on as given, and reader::set_book_flag does the work for each book.
// Since they share one transaction, an exception for one book also undoes the books before it.
app::CommandResult lib_set_flag_many(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    const std::string flag = args.text("flag");
    const bool value = args.boolean("value");
    in_transaction(core, [&](core::Database& db) {
        for (const auto& id : ids) reader::set_book_flag(db, id, flag, value);
    });
    app::emit_library_changed();
    return nullptr;
}

// Returns what it erased, for lib_restore_progress to put back. Ids without a row are skipped, so
// the result can be shorter than the list of ids.
app::CommandResult lib_reset_progress(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    ordered_json out = in_transaction(core, [&](core::Database& db) {
        // Reading and clearing happen under one lock, so no other caller can save progress between
        // the two and have it lost from the returned state.
        ordered_json states = ordered_json::array();
        auto read = db.prepare("SELECT progress, position, finished, finished_at, last_opened FROM books WHERE id = ?1");
        auto clear = db.prepare(
            "UPDATE books SET progress = 0, position = NULL, finished = 0, finished_at = NULL, last_opened = NULL "
            "WHERE id = ?1");
        for (const auto& id : ids) {
            read.reset();
            read.bind(1, id);
            if (!read.step()) continue;
            // The keys must match the field list in read_state, and NULL columns become JSON null,
            // which opt_field turns back into NULL.
            ordered_json s;
            s["id"] = id;
            s["progress"] = read.real(0);
            auto position = read.opt_text(1);
            s["position"] = position ? ordered_json(*position) : ordered_json(nullptr);
            s["finished"] = read.int64(2) != 0;
            auto finished_at = read.opt_int64(3);
            s["finishedAt"] = finished_at ? ordered_json(*finished_at) : ordered_json(nullptr);
            auto last_opened = read.opt_int64(4);
            s["lastOpened"] = last_opened ? ordered_json(*last_opened) : ordered_json(nullptr);
            // Ends the read of this row before the same row is updated; the values are already
            // copied into `s`.
            read.reset();
            clear.reset();
            clear.bind(1, id).run();
            states.push_back(std::move(s));
        }
        return states;
    });
    app::emit_library_changed();
    return out;
}

// The states are parsed before the transaction starts, so a list of ten with a malformed seventh
// changes nothing.
app::CommandResult lib_restore_progress(core::Core& core, const app::Args& args) {
    const json& given = args.any("states");
    if (!given.is_array())
        args.fail("states", fmt::format("invalid type: {}, expected a sequence", app::describe_json_value(given)));
    std::vector<ReadingState> states;
    states.reserve(given.size());
    for (const auto& v : given) states.push_back(read_state(args, v));
    in_transaction(core, [&](core::Database& db) {
        auto st = db.prepare(
            "UPDATE books SET progress = ?1, position = ?2, finished = ?3, finished_at = ?4, last_opened = ?5 "
            "WHERE id = ?6");
        for (const auto& s : states) {
            st.reset();
            // Progress is clamped here, so 1.2 is stored as 1.0. The id comes last because it is
            // ?6, and an id without a row updates nothing without failing.
            st.bind_all(std::clamp(s.progress, 0.0, 1.0), s.position, s.finished, s.finished_at, s.last_opened, s.id)
                .run();
        }
    });
    app::emit_library_changed();
    return nullptr;
}

// Gathers everything under one hold of the lock, so the parts describe the same moment. Details
// that the list item does not carry are read by separate queries.
app::CommandResult lib_book_details(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    return core.with_db([&](core::Database& db) -> app::CommandResult {
        auto book = core::select_book_by_id(db, id);
        if (!book) throw Failure("book not found");
        // attach_book_extras works on a list, so the single book is passed as a list of one.
        std::vector<core::Book> rows;
        rows.push_back(std::move(*book));
        auto items = attach_book_extras(db, std::move(rows));
        if (items.empty()) throw Failure("book not found");

        auto meta = db.prepare("SELECT description, meta_locked, finished_at FROM books WHERE id = ?1");
        meta.bind(1, id);
        if (!meta.step()) throw Failure("book not found");
        auto description = meta.opt_text(0);
        const bool locked = meta.int64(1) != 0;
        auto finished_at = meta.opt_int64(2);

        ordered_json collections = ordered_json::array();
        {
            auto st = db.prepare_cached("SELECT collection_id FROM collection_books WHERE book_id = ?1");
            st->bind(1, id);
            while (st->step()) collections.push_back(st->int64(0));
        }
        // SUM over no rows is NULL; COALESCE makes it 0 for a book that was never read.
        auto secs = db.prepare("SELECT COALESCE(SUM(seconds), 0) FROM reading_sessions WHERE book_id = ?1");
        secs.bind(1, id);
        const std::int64_t read_seconds = secs.step() ? secs.int64(0) : 0;

        ordered_json out;
        out["book"] = core::serialize_book_list_item(items.front());
        out["description"] = description ? ordered_json(*description) : ordered_json(nullptr);
        out["collections"] = std::move(collections);
        out["metaLocked"] = locked;
        out["finishedAt"] = finished_at ? ordered_json(*finished_at) : ordered_json(nullptr);
        out["readSeconds"] = read_seconds;
        out["customCover"] = library::has_custom_cover(core, id);
        return out;
    });
}

}  // namespace orvel::library
