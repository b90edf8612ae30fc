#include "library/list/library_query.h"
#include "library/commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/log.h"
#include "app/runtime.h"
#include "core/book.h"
#include "core/core.h"
#include "core/visibility.h"
#include "library/collections/smart_rules.h"
#include "library/list/books_list.h"
#include "library/list/extras.h"
#include "library/list/folder_tree.h"
#include "library/list/series.h"
#include "util/parallel.h"
#include "util/unicode.h"

namespace orvel::library {

namespace {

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
    // A private collection's view is as hidden as the collection while the shelf is locked.
    if (st.int64(1) != 0 && !core::secret_unlocked()) return f;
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

// The visible books that match the query's filter and search, with their extras: the tags, in
// parts by book id, and the new books of series are read while the rows are. With
// `every_shelf` the private shelf's books are read too, marked private, for the rows to serve
// lists whether it is locked or not.
void read_shelf_rows(core::Database& db, const LibQuery& q, core::BookRows& rows, bool every_shelf) {
    const std::string filter = (q.filter.empty() || q.filter == "new" || q.filter == "rated") ? "all" : q.filter;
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
    std::vector<std::string> in_private_collections;
    if (every_shelf)
        beside.emplace_back([&](core::Database& on) {
            auto st = on.prepare_cached(std::string(core::k_secret_collection_books));
            while (st->step()) in_private_collections.push_back(st->text(0));
        });
    library::read_book_list_rows(rows, db, q.query, filter, true, beside, every_shelf);
    rows.attach_tags();
    for (const auto& id : new_ids)
        if (const auto i = rows.find(id); i != core::BookRows::k_none) rows.mark_new(i);
    if (!every_shelf) return;
    for (const std::uint32_t i : rows.order())
        if (rows.row(i).secret) rows.mark_private(i);
    for (const auto& id : in_private_collections)
        if (const auto i = rows.find(id); i != core::BookRows::k_none) rows.mark_private(i);
}

// The trash, newest first, with the extras of its books. A book in the trash is never new: the
// new books of series are found among shelved books alone.
void read_trash_rows(core::Database& db, core::BookRows& rows) {
    const std::string_view trashed = core::trashed_books_filter();
    auto st = db.prepare(fmt::format("SELECT {}, rating, secret, deleted_at FROM books WHERE {} "
                                     "ORDER BY deleted_at DESC, rowid DESC",
                                     core::k_book_columns, trashed));
    while (st.step()) rows.add_row(st, true);
    // The trash is short: its tags are looked up book by book.
    auto tags = db.prepare_cached("SELECT book_id, tag FROM book_tags WHERE book_id = ?1");
    rows.tag_parts(1);
    for (const std::uint32_t i : rows.order()) {
        tags->reset();
        tags->bind(1, rows.text(rows.row(i).id));
        rows.read_tags(0, *tags);
    }
    rows.attach_tags();
}

// A query's rows with their extras and what its collection keeps: everything the database
// gives. The rest of the query works on these alone, after the mutex is released.
struct LibraryRows {
    core::BookRows::Lease rows;
    bool trash = false;  // the trash list: already the answer
    bool every_shelf = false;  // the private shelf's books are among the rows, marked
    std::string sort;
    bool desc = false;
    std::optional<CollectionFilter> collection;
};

// What the query asks of the database beside the rows: its order and its collection.
LibraryRows read_query_settings(core::Database& db, const LibQuery& q) {
    LibraryRows out;
    out.sort = q.sort.empty() ? "recent" : q.sort;
    out.desc = library::parse_book_sort(out.sort, q.order);
    if (q.collection_id) out.collection = read_collection(db, *q.collection_id);
    return out;
}

LibraryRows read_library_rows(core::Database& db, const LibQuery& q, bool every_shelf = false) {
    if (q.filter == "trash") {
        LibraryRows out;
        out.rows = core::BookRows::acquire();
        read_trash_rows(db, *out.rows);
        out.trash = true;
        return out;
    }
    LibraryRows out = read_query_settings(db, q);
    out.rows = core::BookRows::acquire();
    out.every_shelf = every_shelf;
    read_shelf_rows(db, q, *out.rows, every_shelf);
    return out;
}

bool has_tag(const core::BookRows& rows, const core::BookRows::Row& row, std::string_view tag) {
    for (std::uint32_t k = 0; k < row.tags_count; ++k)
        if (rows.text(rows.tag_spans()[row.tags_at + k]) == tag) return true;
    return false;
}

void keep_collection(const CollectionFilter& f, const core::BookRows& rows, std::vector<std::uint32_t>& order) {
    if (!f.found) order.clear();
    else if (f.smart) keep_smart_matches(f.rules, rows, order, app::now_unix_ms());
    else
        std::erase_if(order,
                      [&](std::uint32_t i) { return !f.members.contains(std::string(rows.text(rows.row(i).id))); });
}

void keep_matching(core::BookRows& rows, const LibQuery& q, const std::optional<CollectionFilter>& collection) {
    auto& order = rows.order();
    auto drop = [&](auto&& unwanted) { std::erase_if(order, [&](std::uint32_t i) { return unwanted(rows.row(i)); }); };
    using Row = core::BookRows::Row;
    if (q.filter == "new") drop([](const Row& row) { return !row.is_new; });
    if (q.filter == "rated") drop([](const Row& row) { return row.rating <= 0; });
    if (collection) keep_collection(*collection, rows, order);
    if (q.tag) drop([&](const Row& row) { return !has_tag(rows, row, *q.tag); });
    if (q.series) drop([&](const Row& row) { return row.series.null() || rows.text(row.series) != *q.series; });
    if (q.folder && !util::trim_ws(*q.folder).empty()) {
        const std::string key = normalize_path_key(*q.folder);
        drop([&](const Row& row) { return !path_in_folder(rows.text(row.path), key); });
    }
}

// Books with tags first, by their smallest tag in natural order, then by title.
void sort_by_tag(core::BookRows& rows, bool desc) {
    const std::vector<std::uint32_t>& rank = rows.least_tag_ranks();
    const TextOrder titles = TextOrder::titles(rows);
    util::parallel_stable_sort(rows.order(), [&](std::uint32_t a, std::uint32_t b) {
        const bool ta = rank[a] != core::BookRows::k_none, tb = rank[b] != core::BookRows::k_none;
        if (ta != tb) return ta;
        int c = 0;
        if (ta && rank[a] != rank[b]) c = rank[a] < rank[b] ? -1 : 1;
        if (c == 0) c = titles(a, b);
        if (desc) c = -c;
        return c < 0;
    });
}

// Rated books first, by rating, then by title in the other direction.
void sort_by_rating(core::BookRows& rows, bool desc) {
    const TextOrder titles = TextOrder::titles(rows);
    util::parallel_stable_sort(rows.order(), [&](std::uint32_t ia, std::uint32_t ib) {
        const auto& a = rows.row(ia);
        const auto& b = rows.row(ib);
        bool ra = a.rating > 0, rb = b.rating > 0;
        if (ra != rb) return ra;
        int c;
        if (a.rating != b.rating) c = a.rating < b.rating ? -1 : 1;
        else c = -titles(ia, ib);
        if (desc) c = -c;
        return c < 0;
    });
}

void finish_library_rows(LibraryRows& read, const LibQuery& q) {
    if (read.trash) return;
    core::BookRows& rows = *read.rows;
    if (read.every_shelf && !core::secret_unlocked())
        std::erase_if(rows.order(), [&](std::uint32_t i) { return rows.row(i).is_private; });
    keep_matching(rows, q, read.collection);
    // The list builder's own orders, on what the filters kept, then those of the extras.
    library::sort_book_list(rows, read.sort, read.desc);
    if (read.sort == "tag") sort_by_tag(rows, read.desc);
    else if (read.sort == "rating") sort_by_rating(rows, read.desc);
    else if (q.series) {
        sort_by_volume(rows, rows.order());
        if (read.desc) std::reverse(rows.order().begin(), rows.order().end());
    }
}

// Whether the query's rows are every visible book: no search and no filter the statement
// applies. Its view, collection and order are made from them in memory.
bool reads_whole_shelf(const LibQuery& q) {
    return util::trim_ws(q.query).empty() &&
           (q.filter.empty() || q.filter == "all" || q.filter == "new" || q.filter == "rated");
}

// The database's content that a read of the whole shelf saw. The read holds the private
// shelf's books too, so locking or unlocking it keeps them.
struct ShelfMark {
    core::Database::ContentMark content;
    bool operator==(const ShelfMark&) const = default;
};

// The rows of the last read of the whole shelf, kept while nothing is written: the library
// screen lists the same books again and again in other orders, views and collections, and
// reading them is most of a list's time. One caller at a time takes them; another meanwhile
// reads its own.
class ShelfCache {
public:
    // The kept rows if they were read at `mark`, taken out; else nothing, and kept rows of
    // another mark are given up.
    core::BookRows::Lease take(const ShelfMark& mark) {
        core::BookRows::Lease stale;
        {
            std::lock_guard lock(mutex_);
            if (rows_ && mark_ == mark) return std::move(rows_);
            stale = std::move(rows_);
        }
        return {};
    }

    // Rows given back by a reader are not kept over rows of the same mark (those may have their
    // items written).
    void keep(const ShelfMark& mark, core::BookRows::Lease rows, bool over_same = true) {
        {
            std::lock_guard lock(mutex_);
            if (!over_same && rows_ && mark_ == mark) return;
            std::swap(rows_, rows);
            mark_ = mark;
        }
        // What was kept before (or the rows not kept) is given up here, after the lock.
    }

    // A read of the whole shelf on its way to being kept: a list of the whole shelf waits for
    // it (a while at most) rather than read the same rows beside it.
    void warming(bool on) {
        {
            std::lock_guard lock(mutex_);
            warming_ += on ? 1 : -1;
        }
        if (!on) warmed_.notify_all();
    }
    void wait_for_warming() {
        std::unique_lock lock(mutex_);
        warmed_.wait_for(lock, std::chrono::seconds(5), [&] { return warming_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable warmed_;
    int warming_ = 0;
    core::BookRows::Lease rows_;
    ShelfMark mark_;
};

ShelfCache& shelf_cache() {
    static ShelfCache cache;
    return cache;
}

// A query's rows, with the mark to keep them under when they are the whole shelf.
struct ListedRows {
    core::BookRows::Lease rows;
    std::optional<ShelfMark> mark;
};

ListedRows listed_rows(core::Core& core, const LibQuery& q, bool waits = true) {
    if (waits && reads_whole_shelf(q)) shelf_cache().wait_for_warming();
    std::optional<ShelfMark> mark;
    // Only the rows are read under the database mutex; filtering and ordering happen after it
    // is released.
    LibraryRows read = core.with_db([&](core::Database& db) {
        if (reads_whole_shelf(q))
            if (const auto content = db.content_mark()) mark = ShelfMark{*content};
        if (mark)
            if (auto kept = shelf_cache().take(*mark)) {
                LibraryRows out = read_query_settings(db, q);
                out.rows = std::move(kept);
                out.rows->restore_read_order();
                out.every_shelf = true;
                return out;
            }
        return read_library_rows(db, q, mark.has_value());
    });
    finish_library_rows(read, q);
    return {std::move(read.rows), mark};
}

}  // namespace

core::BookRows::Lease run_library_query(core::Database& db, const LibQuery& q) {
    LibraryRows read = read_library_rows(db, q);
    finish_library_rows(read, q);
    return std::move(read.rows);
}

void use_library_rows(core::Core& core, const LibQuery& q, const std::function<void(const core::BookRows&)>& read) {
    ListedRows listed = listed_rows(core, q);
    read(*listed.rows);
    if (listed.mark) shelf_cache().keep(*listed.mark, std::move(listed.rows), false);
}

namespace {

// With `first`, also writes one answer and drops it: the process's first answer of this size
// pays for fresh memory, which the interface's first list then does not wait for.
void warm_shelf(core::Core& core, bool first) {
    ListedRows listed = listed_rows(core, LibQuery{}, false);
    listed.rows->write_items();
    if (first) (void)listed.rows->list_items_json_text();
    if (listed.mark) shelf_cache().keep(*listed.mark, std::move(listed.rows));
}

// While it lasts, a list of the whole shelf waits for the rows being read rather than read them
// beside it.
struct Warming {
    Warming() { shelf_cache().warming(true); }
    ~Warming() { shelf_cache().warming(false); }
    Warming(const Warming&) = delete;
    Warming& operator=(const Warming&) = delete;
};

}  // namespace

void warm_library_list(const std::shared_ptr<core::Core>& core) {
    // The interface's first list, asked for while start-up reads the rows, takes them.
    const Warming warming;
    warm_shelf(*core, true);
}

void warm_library_list_soon(core::Core& core) {
    auto shared = core.weak_from_this().lock();
    if (!shared) return;
    // Held by the task, so that a task that never runs ends the wait too.
    auto warming = std::make_shared<Warming>();
    app::spawn_blocking([shared = std::move(shared), warming = std::move(warming)]() mutable {
        try {
            warm_shelf(*shared, false);
        } catch (const std::exception& e) {
            // The next list reads the rows itself.
            app::log_warn(fmt::format("library list not read ahead: {}", e.what()));
        }
        warming.reset();
    });
}

app::CommandResult lib_list(core::Core& core, const app::Args& args) {
    ListedRows listed = listed_rows(core, read_query(args));
    core::JsonBytes text = listed.rows->list_items_json_text();
    if (listed.mark) shelf_cache().keep(*listed.mark, std::move(listed.rows));
    return app::json_text_answer(std::move(text));
}

app::CommandResult lib_new_arrivals(core::Core& core, const app::Args&) {
    LibQuery q;
    q.filter = "new";
    q.sort = "added";
    ListedRows listed = listed_rows(core, q);
    auto& order = listed.rows->order();
    if (order.size() > k_new_arrivals_limit) order.resize(k_new_arrivals_limit);
    core::JsonBytes text = listed.rows->list_items_json_text();
    if (listed.mark) shelf_cache().keep(*listed.mark, std::move(listed.rows));
    return app::json_text_answer(std::move(text));
}

}  // namespace orvel::library
