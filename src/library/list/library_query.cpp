#include "library/list/library_query.h"
#include "library/commands.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/log.h"
#include "library/list/books_list.h"
#include "core/core.h"
#include "library/list/extras.h"
#include "library/list/folder_tree.h"
#include "library/list/series.h"
#include "library/collections/smart_rules.h"
#include "library/privacy/secret.h"
#include "util/natural.h"
#include "util/parallel.h"
#include "util/unicode.h"

namespace orvel::library {


namespace {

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

// What a collection view keeps, read under the database mutex and applied after it.
struct CollectionFilter {
    bool found = false;
    bool smart = false;
    std::unordered_set<std::string> members;
    SmartRules rules;
};

CollectionFilter read_collection(core::Database& db, std::int64_t id) {
    CollectionFilter f;
    auto st = db.prepare("SELECT smart, secret FROM collections WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return f;
    f.found = true;
    if (st.is_null(0)) {
        auto m = db.prepare("SELECT book_id FROM collection_books WHERE collection_id = ?1");
        m.bind(1, id);
        while (m.step()) f.members.insert(m.text(0));
        return f;
    }
    f.smart = true;
    try {
        f.rules = parse_smart_rules(st.text(0));
    } catch (const Failure&) {
        f.rules = {};  // unreadable rules have no members
    }
    return f;
}

void keep_collection(const CollectionFilter& f, std::vector<core::BookListItem>& items) {
    if (!f.found) items.clear();
    else if (!f.smart)
        std::erase_if(items, [&](const core::BookListItem& it) { return !f.members.contains(it.book.id); });
    else
        std::erase_if(items, [&](const core::BookListItem& it) { return !smart_rules_match(f.rules, it); });
}

int cmp_natural(std::string_view a, std::string_view b) {
    auto c = util::natural_cmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void sort_by_rating(std::vector<core::BookListItem>& items, bool desc) {
    // Positions are sorted and the items moved into place: items are large.
    std::vector<std::uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&, desc](std::uint32_t ia, std::uint32_t ib) {
        const core::BookListItem& a = items[ia];
        const core::BookListItem& b = items[ib];
        bool ra = a.rating > 0, rb = b.rating > 0;
        if (ra != rb) return ra;
        int c;
        if (a.rating != b.rating) c = a.rating < b.rating ? -1 : 1;
        else c = -cmp_natural(a.book.title, b.book.title);
        if (desc) c = -c;
        return c < 0;
    });
    core::apply_order(items, order);
}

void sort_by_tag(std::vector<core::BookListItem>& items, bool desc) {
    // Each book's smallest tag is found once; the sort then orders positions, so the views
    // into the tags stay valid while it runs.
    std::vector<std::string_view> least(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& tags = items[i].tags;
        if (tags.empty()) continue;
        least[i] = tags.front();
        for (const auto& t : tags)
            if (util::natural_cmp(t, least[i]) < 0) least[i] = t;
    }
    std::vector<std::uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        bool ta = !items[a].tags.empty(), tb = !items[b].tags.empty();
        if (ta != tb) return ta;
        int c = 0;
        if (ta) c = cmp_natural(least[a], least[b]);
        if (c == 0) c = cmp_natural(items[a].book.title, items[b].book.title);
        if (desc) c = -c;
        return c < 0;
    });
    core::apply_order(items, order);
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

namespace {

// A query's rows with their extras and what its collection keeps: everything the database
// gives. The rest of the query works on these alone, after the mutex is released.
struct LibraryRows {
    std::vector<core::BookListItem> items;
    bool trash = false;  // the trash list: already the answer
    std::string sort;
    bool desc = false;
    std::optional<CollectionFilter> collection;
};

LibraryRows read_library_rows(core::Database& db, const LibQuery& q) {
    LibraryRows out;
    out.sort = q.sort.empty() ? "recent" : q.sort;
    if (q.filter == "trash") {
        out.items = trash_list(db);
        out.trash = true;
        return out;
    }
    std::string filter = (q.filter.empty() || q.filter == "new" || q.filter == "rated") ? "all" : q.filter;
    out.desc = library::parse_book_sort(out.sort, q.order);
    out.items = attach_book_extras(db, library::read_book_list_rows(db, q.query, filter, out.sort, out.desc));
    if (q.collection_id) out.collection = read_collection(db, *q.collection_id);
    return out;
}

std::vector<core::BookListItem> finish_library_rows(LibraryRows rows, const LibQuery& q) {
    auto& items = rows.items;
    if (rows.trash) return std::move(items);
    if (q.filter == "new") std::erase_if(items, [](const core::BookListItem& it) { return !it.is_new; });
    if (q.filter == "rated") std::erase_if(items, [](const core::BookListItem& it) { return it.rating <= 0; });
    if (rows.collection) keep_collection(*rows.collection, items);
    if (q.tag)
        std::erase_if(items, [&](const core::BookListItem& it) {
            return std::find(it.tags.begin(), it.tags.end(), *q.tag) == it.tags.end();
        });
    if (q.series)
        std::erase_if(items, [&](const core::BookListItem& it) { return !it.book.series || *it.book.series != *q.series; });
    if (q.folder && !util::trim_ws(*q.folder).empty()) {
        std::string key = normalize_path_key(*q.folder);
        std::erase_if(items, [&](const core::BookListItem& it) { return !path_in_folder(it.book.path, key); });
    }

    // The list builder's own order ("title", "author"), on what the filters kept.
    library::sort_book_list(items, rows.sort, rows.desc);
    if (rows.sort == "tag") sort_by_tag(items, rows.desc);
    else if (rows.sort == "rating") sort_by_rating(items, rows.desc);
    else if (q.series) {
        sort_by_volume(items);
        if (rows.desc) std::reverse(items.begin(), items.end());
    }
    return std::move(items);
}

}  // namespace

std::vector<core::BookListItem> run_library_query(core::Database& db, const LibQuery& q) {
    return finish_library_rows(read_library_rows(db, q), q);
}

namespace {

// The library views other than the trash and a series are read into text as the rows arrive:
// the same rows, extras, filters and orders as above, without a BookListItem per book.
bool reads_into_text(const LibQuery& q) { return q.filter != "trash" && !q.series; }

// Tags are read in up to this many parts at once.
constexpr std::size_t k_tag_parts = 4;

// Ids that split the books, and so their tags, into `parts` runs of about equal length: ids
// are hashes of paths, so ids sampled at evenly spaced rowids fall evenly among all ids.
std::vector<std::string> tag_part_bounds(core::Database& db, std::size_t parts) {
    constexpr std::size_t k_samples_per_part = 16;
    constexpr std::int64_t k_min_books_per_part = 10000;
    std::vector<std::string> bounds;
    const auto range = library::book_rowid_range(db);
    if (!range) return bounds;
    const long double low = static_cast<long double>(range->first);
    const long double span = static_cast<long double>(range->second) - low + 1;
    parts = std::min<std::size_t>(parts, static_cast<std::size_t>(std::max<long double>(1, span / k_min_books_per_part)));
    if (parts <= 1) return bounds;
    const std::size_t count = parts * k_samples_per_part;
    std::vector<std::string> samples;
    auto st = db.prepare_cached("SELECT id FROM books WHERE rowid >= ?1 ORDER BY rowid LIMIT 1");
    for (std::size_t i = 0; i < count; ++i) {
        st->reset();
        st->bind(1, static_cast<std::int64_t>(low + span * static_cast<long double>(i) / count));
        if (st->step()) samples.push_back(st->text(0));
    }
    if (samples.empty()) return bounds;
    std::sort(samples.begin(), samples.end());
    for (std::size_t k = 1; k < parts; ++k) {
        const std::string& b = samples[samples.size() * k / parts];
        if (bounds.empty() || bounds.back() < b) bounds.push_back(b);
    }
    return bounds;
}

void read_library_text_rows(core::Database& db, const LibQuery& q, core::BookRows& rows, std::string& sort,
                            bool& desc, std::optional<CollectionFilter>& collection) {
    if (q.collection_id) collection = read_collection(db, *q.collection_id);
    sort = q.sort.empty() ? "recent" : q.sort;
    std::string filter = (q.filter.empty() || q.filter == "new" || q.filter == "rated") ? "all" : q.filter;
    desc = library::parse_book_sort(sort, q.order);
    // The tags, in parts by book id, and the new books of series are read while the rows are.
    const std::vector<std::string> bounds = tag_part_bounds(db, util::parallel_parts(k_tag_parts));
    const std::size_t parts = bounds.size() + 1;
    rows.tag_parts(parts);
    IdSet new_ids;
    std::vector<library::BesideRead> beside;
    for (std::size_t k = 0; k < parts; ++k)
        beside.emplace_back([&, k](core::Database& on) {
            const bool after = k > 0, before = k + 1 < parts;
            std::string sql = "SELECT book_id, tag FROM book_tags";
            if (after) sql += " WHERE book_id >= ?1";
            if (before) sql += after ? " AND book_id < ?2" : " WHERE book_id < ?2";
            sql += " ORDER BY book_id, tag";
            auto st = on.prepare_cached(sql);
            if (after) st->bind(1, bounds[k - 1]);
            if (before) st->bind(2, bounds[k]);
            rows.read_tags(k, *st);
        });
    beside.emplace_back([&](core::Database& on) { new_ids = new_in_series_ids(on); });
    library::read_book_list_rows(rows, db, q.query, filter, sort, desc, true, beside);
    rows.attach_tags();
    for (const auto& id : new_ids)
        if (const auto i = rows.find(id); i != core::BookRows::k_none) rows.row(i).is_new = true;
}

// The list item's views for the smart rules; its tags' views go to `tags`.
SmartBook smart_book(const core::BookRows& rows, const core::BookRows::Row& row, std::vector<std::string_view>& tags) {
    auto opt = [&](core::BookRows::Span s) {
        return s.null() ? std::nullopt : std::optional<std::string_view>(rows.text(s));
    };
    tags.clear();
    for (std::uint32_t k = 0; k < row.tags_count; ++k) tags.push_back(rows.text(rows.tag_spans()[row.tags_at + k]));
    return SmartBook{.title = rows.text(row.title),
                     .format = rows.text(row.format),
                     .kind = rows.text(row.kind),
                     .path = rows.text(row.path),
                     .author = opt(row.author),
                     .series = opt(row.series),
                     .shelf = opt(row.shelf),
                     .added_at = row.added_at,
                     .rating = row.rating,
                     .progress = row.progress,
                     .finished = row.finished != 0,
                     .tags = tags};
}

void finish_library_text_rows(core::BookRows& rows, const LibQuery& q, const std::string& sort, bool desc,
                              const std::optional<CollectionFilter>& collection) {
    auto& order = rows.order();
    if (q.filter == "new") std::erase_if(order, [&](std::uint32_t i) { return !rows.row(i).is_new; });
    if (q.filter == "rated") std::erase_if(order, [&](std::uint32_t i) { return rows.row(i).rating <= 0; });
    if (collection) {
        if (!collection->found) order.clear();
        else if (!collection->smart)
            std::erase_if(order, [&](std::uint32_t i) {
                return !collection->members.contains(std::string(rows.text(rows.row(i).id)));
            });
        else {
            // The rules look at text in lower case, made for every book: a long list is matched
            // in parts at once.
            const std::int64_t now = app::now_unix_ms();
            constexpr std::size_t k_min_rows_per_part = 10000;
            const std::size_t parts =
                std::min(util::parallel_parts(4), std::max<std::size_t>(1, order.size() / k_min_rows_per_part));
            std::vector<char> matches(order.size());
            util::run_parallel(parts, [&](std::size_t k) {
                std::vector<std::string_view> tags;
                for (std::size_t j = order.size() * k / parts; j < order.size() * (k + 1) / parts; ++j)
                    matches[j] = smart_rules_match(collection->rules, smart_book(rows, rows.row(order[j]), tags), now);
            });
            std::size_t kept = 0;
            for (std::size_t j = 0; j < order.size(); ++j)
                if (matches[j]) order[kept++] = order[j];
            order.resize(kept);
        }
    }
    if (q.tag)
        std::erase_if(order, [&](std::uint32_t i) {
            const auto& row = rows.row(i);
            for (std::uint32_t k = 0; k < row.tags_count; ++k)
                if (rows.text(rows.tag_spans()[row.tags_at + k]) == *q.tag) return false;
            return true;
        });
    if (q.folder && !util::trim_ws(*q.folder).empty()) {
        const std::string key = normalize_path_key(*q.folder);
        std::erase_if(order, [&](std::uint32_t i) { return !path_in_folder(rows.text(rows.row(i).path), key); });
    }
    library::sort_book_list(rows, sort, desc);
    if (sort == "tag") {
        // Each book's smallest tag, found once.
        std::vector<std::string_view> least(rows.size());
        const auto& tags = rows.tag_spans();
        for (std::uint32_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows.row(i);
            for (std::uint32_t k = 0; k < row.tags_count; ++k) {
                const std::string_view t = rows.text(tags[row.tags_at + k]);
                if (k == 0 || util::natural_cmp(t, least[i]) < 0) least[i] = t;
            }
        }
        // Books share few distinct tags: each distinct smallest tag gets its place in the
        // natural order once (texts are equal there only when identical), and the sort
        // compares places.
        std::unordered_map<std::string_view, std::uint32_t> rank_of;
        for (std::uint32_t i = 0; i < rows.size(); ++i)
            if (rows.row(i).tags_count > 0) rank_of.emplace(least[i], 0);
        std::vector<std::string_view> distinct;
        distinct.reserve(rank_of.size());
        for (const auto& [tag, _] : rank_of) distinct.push_back(tag);
        std::sort(distinct.begin(), distinct.end(), util::NaturalLess{});
        for (std::uint32_t k = 0; k < distinct.size(); ++k) rank_of[distinct[k]] = k;
        std::vector<std::uint32_t> rank(rows.size(), 0);
        for (std::uint32_t i = 0; i < rows.size(); ++i)
            if (rows.row(i).tags_count > 0) rank[i] = rank_of.at(least[i]);
        util::parallel_stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
            bool ta = rows.row(a).tags_count > 0, tb = rows.row(b).tags_count > 0;
            if (ta != tb) return ta;
            int c = 0;
            if (ta && rank[a] != rank[b]) c = rank[a] < rank[b] ? -1 : 1;
            if (c == 0) c = cmp_natural(rows.text(rows.row(a).title), rows.text(rows.row(b).title));
            if (desc) c = -c;
            return c < 0;
        });
    } else if (sort == "rating") {
        util::parallel_stable_sort(order, [&](std::uint32_t ia, std::uint32_t ib) {
            const auto& a = rows.row(ia);
            const auto& b = rows.row(ib);
            bool ra = a.rating > 0, rb = b.rating > 0;
            if (ra != rb) return ra;
            int c;
            if (a.rating != b.rating) c = a.rating < b.rating ? -1 : 1;
            else c = -cmp_natural(rows.text(a.title), rows.text(b.title));
            if (desc) c = -c;
            return c < 0;
        });
    }
}

}  // namespace

app::CommandResult lib_list(core::Core& core, const app::Args& args) {
    LibQuery q = read_query(args);
    if (reads_into_text(q)) {
        auto rows = core::BookRows::acquire();
        std::string sort;
        bool desc = false;
        std::optional<CollectionFilter> collection;
        core.with_db([&](core::Database& db) { read_library_text_rows(db, q, *rows, sort, desc, collection); });
        finish_library_text_rows(*rows, q, sort, desc, collection);
        return app::json_text_answer(rows->list_items_json_text());
    }
    // Only the rows are read under the database mutex; filtering, ordering and the answer's
    // text happen after it is released.
    auto rows = core.with_db([&](core::Database& db) { return read_library_rows(db, q); });
    return app::json_text_answer(core::book_list_items_json_text(finish_library_rows(std::move(rows), q)));
}

app::CommandResult lib_new_arrivals(core::Core& core, const app::Args&) {
    LibQuery q;
    q.filter = "new";
    q.sort = "added";
    auto rows = core.with_db([&](core::Database& db) { return read_library_rows(db, q); });
    auto items = finish_library_rows(std::move(rows), q);
    if (items.size() > k_new_arrivals_limit) items.resize(k_new_arrivals_limit);
    return core::serialize_book_list_items(items);
}

}  // namespace orvel::library
