/*
 * Answers the commands that list, create, change, fill, reorder and delete book collections. A
 * manual collection has its members in `collection_books`; a smart one stores rules as JSON and
 * has its members worked out on each listing. Listing takes rows, parsed rules and manual members
 * from one with_db call, then matches the smart ones against the library's rows. The commands that
 * write read their arguments first, run their SQL inside one with_db call and then announce the
 * change, so an exception on the way skips the announcement.
 */
#include "library/collections/collections.h"
#include "library/commands.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/log.h"
#include "core/core.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/visibility.h"
#include "library/list/library_query.h"
#include "library/collections/smart_rules.h"
#include "library/privacy/secret.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct CollectionRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t sort = 0;
    std::optional<std::string> smart;
    bool secret = false;
};

std::int64_t now_ms_signed() { return static_cast<std::int64_t>(util::now_ms()); }

// Rules given as a command argument; a value that is not rules fails as that argument.
SmartRules rules_argument(const app::Args& args, std::string_view key, const json& v) {
    try {
        return smart_rules_from_json(v);
    } catch (const Failure& e) {
        args.fail(key, e.what());
    }
}

std::vector<std::int64_t> id_list(const app::Args& args, std::string_view key) {
    const json& v = args.any(key);
    if (!v.is_array()) args.fail(key, fmt::format("invalid type: {}, expected a sequence", app::describe_json_value(v)));
    std::vector<std::int64_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // nlohmann counts signed and unsigned values alike as integers, so the second test turns
        // away what would not fit: 9223372036854775808 fails here rather than wrapping to a
        // negative id. A value such as 1.0 is a float and fails too.
        if (!e.is_number_integer() ||
            (e.is_number_unsigned() && e.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            args.fail(key, fmt::format("invalid type: {}, expected i64", app::describe_json_value(e)));
        out.push_back(e.get<std::int64_t>());
    }
    return out;
}

}  // namespace

std::int64_t add_books_to_collection(core::Database& db, std::int64_t collection_id,
                                     std::span<const std::string> book_ids) {
    auto st = db.prepare_cached("INSERT OR IGNORE INTO collection_books (collection_id, book_id, added_at) VALUES (?1, ?2, ?3)");
    // One time for the whole call, so these books tie in the listing's newest-first order and come
    // ahead of ones added earlier.
    const std::int64_t now = now_ms_signed();
    std::int64_t inserted = 0;
    for (const auto& id : book_ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, and this
        // one is cached and used again for every id.
        st->reset();
        st->bind_all(collection_id, id, now).run();
        // An ignored insert changes no rows, so only new members count: with b already in, adding
        // a, b, a gives 1 + 0 + 0 = 1.
        inserted += db.changes();
    }
    return inserted;
}

namespace {

// The members whose covers a collection's tile shows.
constexpr std::size_t k_cover_ids = 3;

// A collection's members as listed: for smart ones the rules, matched after the mutex is released.
struct ListedCollection {
    CollectionRow row;
    // What later steps go by: empty means listed as manual, even when `row.smart` holds text that
    // could not be read.
    std::optional<SmartRules> rules;
    std::vector<std::string> members;
    // A smart collection's count; its first members (the covers) are in `members`.
    std::size_t matched = 0;
};

// The rows are collected first, and only then is each given either parsed rules or member ids. A
// manual count covers just the members that pass the visibility filter, so it can differ between a
// locked and an unlocked shelf.
std::vector<ListedCollection> read_listed_collections(core::Database& db, bool unlocked) {
    std::vector<ListedCollection> out;
    {
        auto st = db.prepare_cached("SELECT id, name, sort, smart, secret FROM collections ORDER BY sort, id");
        while (st->step()) {
            CollectionRow r;
            r.id = st->int64(0);
            r.name = st->text(1);
            r.sort = st->int64(2);
            r.smart = st->opt_text(3);
            r.secret = st->int64(4) != 0;
            // Dropped here, a private collection reaches neither the matching nor the answer, so
            // its name and count stay out while the shelf is locked.
            if (r.secret && !unlocked) continue;
            out.push_back(ListedCollection{std::move(r), std::nullopt, {}});
        }
    }
    // Only the members of manual collections are read; each is looked up among the listed books.
    auto members = db.prepare_cached(fmt::format(
        "SELECT cb.book_id FROM collection_books cb WHERE cb.collection_id = ?1 AND EXISTS "
        "(SELECT 1 FROM books WHERE books.id = cb.book_id AND {}) ORDER BY cb.added_at DESC",
        core::visible_books_filter(unlocked)));
    for (auto& c : out) {
        if (c.row.smart) {
            try {
                c.rules = parse_smart_rules(*c.row.smart);
                continue;
            } catch (const Failure&) {
                // unreadable rules: listed as a manual collection
            }
        }
        members->reset();
        members->bind(1, c.row.id);
        while (members->step()) c.members.push_back(members->text(0));
    }
    return out;
}

}  // namespace

app::CommandResult lib_collections(core::Core& core, const app::Args&) {
    const bool unlocked = secret_unlocked();
    // `listed` must not grow or shrink after this: the two vectors below keep pointers into its
    // elements.
    auto listed = core.with_db([&](core::Database& db) { return read_listed_collections(db, unlocked); });
    // The books themselves are read only for smart collections, and matched against them all at once.
    std::vector<const SmartRules*> rules;
    std::vector<ListedCollection*> smart;
    for (auto& c : listed)
        if (c.rules) {
            rules.push_back(&*c.rules);
            smart.push_back(&c);
        }
    if (!rules.empty()) {
        use_library_rows(core, LibQuery{}, [&](const core::BookRows& books) {
            // One result per rule set in the order of `rules`; `smart` was filled in step with it,
            // so index k names the same collection in both.
            const auto found = count_smart_matches(rules, books, books.order(), app::now_unix_ms(), k_cover_ids);
            for (std::size_t k = 0; k < smart.size(); ++k) {
                smart[k]->matched = found[k].count;
                for (const std::uint32_t i : found[k].first) smart[k]->members.emplace_back(books.text(books.row(i).id));
            }
        });
    }

    ordered_json out = ordered_json::array();
    for (const auto& c : listed) {
        ordered_json info;
        info["id"] = c.row.id;
        info["name"] = c.row.name;
        info["sort"] = c.row.sort;
        info["smart"] = c.rules ? ordered_json::parse(smart_rules_to_json(*c.rules)) : ordered_json(nullptr);
        info["secret"] = c.row.secret;
        // For a smart collection `members` has three ids at most, so its size is no count: 40
        // matches give matched = 40 and three covers.
        info["count"] = c.rules ? c.matched : c.members.size();
        ordered_json covers = ordered_json::array();
        for (std::size_t i = 0; i < c.members.size() && i < k_cover_ids; ++i) covers.push_back(c.members[i]);
        info["coverIds"] = std::move(covers);
        out.push_back(std::move(info));
    }
    return app::CommandResult(std::move(out));
}

app::CommandResult lib_collection_create(core::Core& core, const app::Args& args) {
    const std::string name{util::trim_ws(args.text("name"))};
    std::optional<SmartRules> smart;
    if (args.has("smart")) smart = rules_argument(args, "smart", args.value("smart"));
    const auto book_ids = args.opt_texts("bookIds");
    if (name.empty()) throw Refusal("empty name");

    const std::int64_t id = core.with_db([&](core::Database& db) {
        std::int64_t sort = 1;
        {
            // Puts the new collection last. MAX over no rows is NULL, so the first one gets 0 + 1
            // = 1; after a reorder to 0, 1, 2 the next gets 3.
            auto st = db.prepare("SELECT COALESCE(MAX(sort), 0) + 1 FROM collections");
            if (st.step()) sort = st.int64(0);
        }
        std::optional<std::string> text;
        if (smart) text = smart_rules_to_json(*smart);
        db.prepare("INSERT INTO collections (name, sort, smart, secret, created_at) VALUES (?1, ?2, ?3, 0, ?4)")
            .bind_all(name, sort, text, now_ms_signed())
            .run();
        // Read before the members go in, as their inserts may change the connection's last row id.
        const std::int64_t new_id = db.last_insert_rowid();
        if (book_ids) add_books_to_collection(db, new_id, *book_ids);
        return new_id;
    });
    app::emit_library_changed();
    return ordered_json(id);
}

app::CommandResult lib_collection_update(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    static constexpr std::string_view fields[] = {"name", "smart", "secret"};
    // The positional form names all three; the object form may leave any out.
    const json& raw = args.any("patch");
    const json patch = args.record("patch", "CollectionPatch", fields, raw.is_array() ? 3 : 0);

    std::optional<std::string> name;
    if (auto it = patch.find("name"); it != patch.end() && !it->is_null()) {
        if (!it->is_string())
            args.fail("patch", fmt::format("invalid type: {}, expected a string", app::describe_json_value(*it)));
        std::string trimmed{util::trim_ws(it->get<std::string>())};
        // A blank name counts as no name given, so the rename is left out and the stored name
        // stays.
        if (!trimmed.empty()) name = std::move(trimmed);
    }
    // Tells a missing `smart` from a null one: missing leaves the rules alone, null clears them
    // and makes the collection manual again. Its rows in collection_books are not touched by
    // either.
    bool set_rules = false;
    std::optional<std::string> rules_text;
    if (auto it = patch.find("smart"); it != patch.end()) {
        set_rules = true;
        if (!it->is_null()) rules_text = smart_rules_to_json(rules_argument(args, "patch", *it));
    }
    std::optional<bool> secret;
    if (auto it = patch.find("secret"); it != patch.end() && !it->is_null()) {
        if (!it->is_boolean())
            args.fail("patch", fmt::format("invalid type: {}, expected a boolean", app::describe_json_value(*it)));
        secret = it->get<bool>();
    }

    core.with_db([&](core::Database& db) {
        // Each step stands on its own: a refused private flag keeps the rename before it.
        if (name) db.prepare("UPDATE collections SET name = ?1 WHERE id = ?2").bind_all(*name, id).run();
        if (set_rules) db.prepare("UPDATE collections SET smart = ?1 WHERE id = ?2").bind_all(rules_text, id).run();
        if (secret) {
            if (*secret) {
                auto hash = core::get_setting(db, "lib.secretHash");
                if (!hash || hash->empty()) throw Refusal("set a password first");
            }
            db.prepare("UPDATE collections SET secret = ?1 WHERE id = ?2").bind_all(*secret ? 1 : 0, id).run();
        }
    });
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_collection_add(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    const auto book_ids = args.texts("bookIds");
    const std::int64_t inserted = core.with_db([&](core::Database& db) { return add_books_to_collection(db, id, book_ids); });
    app::emit_library_changed();
    return ordered_json(inserted);
}

app::CommandResult lib_collection_remove(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    const auto book_ids = args.texts("bookIds");
    core.with_db([&](core::Database& db) {
        // An id that is not a member deletes no row and is no error.
        auto st = db.prepare_cached("DELETE FROM collection_books WHERE collection_id = ?1 AND book_id = ?2");
        for (const auto& book : book_ids) {
            st->reset();
            st->bind_all(id, book).run();
        }
    });
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_collection_reorder(core::Core& core, const app::Args& args) {
    const auto ids = id_list(args, "ids");
    core.with_db([&](core::Database& db) {
        // The stored order is wholly the new one or wholly the old one.
        db.exec("BEGIN DEFERRED");
        try {
            // Position in the list becomes the sort value: ids 7, 3, 9 get 0, 1, 2. An id given
            // twice ends at its later place, an unknown one updates nothing, and a collection left
            // out keeps its old value, with ties listed by id.
            for (std::size_t i = 0; i < ids.size(); ++i)
                db.prepare("UPDATE collections SET sort = ?1 WHERE id = ?2")
                    .bind_all(static_cast<std::int64_t>(i), ids[i])
                    .run();
            db.exec("COMMIT");
        } catch (...) {
            // A Failure from the rollback is swallowed so that `throw` passes on the error that
            // stopped the updates.
            try {
                db.exec("ROLLBACK");
            } catch (const Failure&) {
            }
            throw;
        }
    });
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult lib_collection_delete(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    core.with_db([&](core::Database& db) {
        // Members go first: a failure between the two statements leaves an emptied collection that
        // can be deleted again, not member rows without a collection. The books themselves stay.
        db.prepare("DELETE FROM collection_books WHERE collection_id = ?1").bind(1, id).run();
        db.prepare("DELETE FROM collections WHERE id = ?1").bind(1, id).run();
    });
    app::emit_library_changed();
    return nullptr;
}

}  // namespace orvel::library
