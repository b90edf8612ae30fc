/*
 * Answers library list requests: arguments are read into a LibQuery, the base query selects and
 * orders rows, and attach_book_extras adds ratings, tags and marks. Conditions that need those
 * extras, along with collection, series and folder, are then applied in memory, each narrowing the
 * same list. Sorting comes last and replaces the database's order only for tags, ratings or a
 * chosen series. The trash takes its own path and ignores the other conditions.
 */
#include "features/library_ext/organize/library_query.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "commands/books_list.h"
#include "core/core.h"
#include "features/library_ext/organize/extras.h"
#include "features/library_ext/organize/folder_tree.h"
#include "features/library_ext/organize/series.h"
#include "features/library_ext/organize/smart_rules.h"
#include "features/library_ext/secret.h"
#include "util/natural.h"
#include "util/unicode.h"

namespace orvel::library_ext {


namespace {

// Lists the most recently deleted books first. The ids are collected and the statement closed
// before the books are loaded one by one; an id that yields no book is left out.
std::vector<core::BookListItem> trash_list(core::Database& db) {
    std::vector<std::string> ids;
    {
        auto st = db.prepare("SELECT id FROM books WHERE hidden = 0 AND deleted_at IS NOT NULL AND " +
                             secret_books_filter("id") + " ORDER BY deleted_at DESC");
        while (st.step()) ids.push_back(st.text(0));
    }
    std::vector<core::Book> books;
    for (const auto& id : ids)
        if (auto b = core::select_book_by_id(db, id)) books.push_back(std::move(*b));
    return attach_book_extras(db, std::move(books));
}

// Narrows items in place and keeps their order. An unknown collection empties the list. A NULL in
// smart means a hand-made collection with members in collection_books; otherwise the column holds
// rules that are matched against each item, extras included.
void keep_collection(core::Database& db, std::int64_t id, std::vector<core::BookListItem>& items) {
    auto st = db.prepare("SELECT smart, secret FROM collections WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) {
        items.clear();
        return;
    }
    if (st.is_null(0)) {
        std::unordered_set<std::string> members;
        auto m = db.prepare("SELECT book_id FROM collection_books WHERE collection_id = ?1");
        m.bind(1, id);
        while (m.step()) members.insert(m.text(0));
        std::erase_if(items, [&](const core::BookListItem& it) { return !members.contains(it.book.id); });
        return;
    }
    SmartRules rules;
    try {
        rules = parse_smart_rules(st.text(0));
    } catch (const Failure&) {
        rules = {};  // unreadable rules have no members
    }
    std::erase_if(items, [&](const core::BookListItem& it) { return !smart_rules_match(rules, it); });
}

// Reduces the ordering to -1, 0 or 1 so that the sorts can reverse it by negation.
int cmp_natural(std::string_view a, std::string_view b) {
    auto c = util::natural_cmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void sort_by_rating(std::vector<core::BookListItem>& items, bool desc) {
    std::stable_sort(items.begin(), items.end(), [desc](const core::BookListItem& a, const core::BookListItem& b) {
        // Decided before desc is applied, so unrated books come last in both directions.
        bool ra = a.rating > 0, rb = b.rating > 0;
        if (ra != rb) return ra;
        int c;
        if (a.rating != b.rating) c = a.rating < b.rating ? -1 : 1;
        else c = -cmp_natural(a.book.title, b.book.title);
        if (desc) c = -c;
        return c < 0;
    });
}

void sort_by_tag(std::vector<core::BookListItem>& items, bool desc) {
    // Each book's smallest tag is found once; the sort then orders positions, so the views
    // into the tags stay valid while it runs.
    std::vector<std::string_view> least(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& tags = items[i].tags;
        if (tags.empty()) continue;
        least[i] = tags.front();
        // Tags arrive in byte order, which need not agree with natural_cmp, so the first one is
        // only a starting value.
        for (const auto& t : tags)
            if (util::natural_cmp(t, least[i]) < 0) least[i] = t;
    }
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Untagged books stay last in both directions; desc reverses the tag order and the title
        // order that settles ties.
        bool ta = !items[a].tags.empty(), tb = !items[b].tags.empty();
        if (ta != tb) return ta;
        int c = 0;
        if (ta) c = cmp_natural(least[a], least[b]);
        if (c == 0) c = cmp_natural(items[a].book.title, items[b].book.title);
        if (desc) c = -c;
        return c < 0;
    });
    std::vector<core::BookListItem> sorted;
    sorted.reserve(items.size());
    // Moving the items is possible only now, since the comparisons read them through their
    // positions. Each position occurs once, so no item is moved twice.
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

LibQuery read_query(const app::Args& args) {
    const nlohmann::json& q = args.any("q");
    LibQuery out;
    if (!q.is_object()) args.fail("q", fmt::format("invalid type: {}, expected struct LibQuery", app::describe_json_value(q)));
    auto text = [&](const char* key, std::string& into) {
        auto it = q.find(key);
        if (it == q.end()) return;
        if (!it->is_string()) args.fail("q", fmt::format("invalid type: {}, expected a string", app::describe_json_value(*it)));
        into = it->get<std::string>();
    };
    // Unlike text above, this takes null as unset; a null query, filter, sort or order is an
    // error.
    auto opt_text = [&](const char* key, std::optional<std::string>& into) {
        auto it = q.find(key);
        if (it == q.end() || it->is_null()) return;
        if (!it->is_string()) args.fail("q", fmt::format("invalid type: {}, expected a string", app::describe_json_value(*it)));
        into = it->get<std::string>();
    };
    text("query", out.query);
    text("filter", out.filter);
    text("sort", out.sort);
    text("order", out.order);
    if (auto it = q.find("collectionId"); it != q.end() && !it->is_null()) {
        // An unsigned value above INT64_MAX is refused instead of wrapping to a negative id, and
        // so is a float such as 1.0.
        if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
            out.collection_id = it->get<std::int64_t>();
        else
            args.fail("q", fmt::format("invalid type: {}, expected i64", app::describe_json_value(*it)));
    }
    opt_text("tag", out.tag);
    opt_text("series", out.series);
    opt_text("folder", out.folder);
    return out;
}

}  // namespace

std::vector<core::BookListItem> run_library_query(core::Database& db, const LibQuery& q) {
    std::string sort = q.sort.empty() ? "recent" : q.sort;
    if (q.filter == "trash") return trash_list(db);
    // "new" and "rated" depend on the extras, so the base query runs with "all" and the two
    // filters are applied to its result below.
    std::string filter = (q.filter.empty() || q.filter == "new" || q.filter == "rated") ? "all" : q.filter;

    auto rows = commands::build_book_list_query(db, q.query, filter, sort, q.order);
    auto items = attach_book_extras(db, std::move(rows));

    if (q.filter == "new") std::erase_if(items, [](const core::BookListItem& it) { return !it.is_new; });
    if (q.filter == "rated") std::erase_if(items, [](const core::BookListItem& it) { return it.rating <= 0; });
    if (q.collection_id) keep_collection(db, *q.collection_id, items);
    if (q.tag)
        std::erase_if(items, [&](const core::BookListItem& it) {
            // Tags must match exactly, including case, as must the series name below.
            return std::find(it.tags.begin(), it.tags.end(), *q.tag) == it.tags.end();
        });
    if (q.series)
        std::erase_if(items, [&](const core::BookListItem& it) { return !it.book.series || *it.book.series != *q.series; });
    if (q.folder && !util::trim_ws(*q.folder).empty()) {
        // The folder is normalised once for the whole list; a blank folder sets no condition.
        std::string key = normalize_path_key(*q.folder);
        std::erase_if(items, [&](const core::BookListItem& it) { return !path_in_folder(it.book.path, key); });
    }

    bool desc = commands::parse_book_sort(sort, q.order);
    // Tag and rating orders need the extras. With a series chosen, any other sort gives way to
    // volume order, with desc reversing it; without one, the base query's order stands.
    if (sort == "tag") sort_by_tag(items, desc);
    else if (sort == "rating") sort_by_rating(items, desc);
    else if (q.series) {
        sort_by_volume(items);
        if (desc) std::reverse(items.begin(), items.end());
    }
    return items;
}

app::CommandResult lib_list(core::Core& core, const app::Args& args) {
    // Arguments are checked before the database is taken, so a malformed query fails without
    // waiting for it.
    LibQuery q = read_query(args);
    // Written out after the lock is released: a large library's answer takes a while to build.
    return core::serialize_book_list_items(core.with_db([&](core::Database& db) { return run_library_query(db, q); }));
}

app::CommandResult lib_new_arrivals(core::Core& core, const app::Args&) {
    LibQuery q;
    q.filter = "new";
    q.sort = "added";
    auto items = core.with_db([&](core::Database& db) { return run_library_query(db, q); });
    // The cut comes after filtering and sorting, so it drops the tail of the "added" order and not
    // arbitrary books.
    if (items.size() > k_new_arrivals_limit) items.resize(k_new_arrivals_limit);
    return core::serialize_book_list_items(items);
}

}  // namespace orvel::library_ext
