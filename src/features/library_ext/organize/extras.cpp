/*
 * Adds rating, secret flag, deletion time, tags and a "new in series" mark to book rows for
 * listing. The caller may pass a ready set of new ids; otherwise it is computed here. Short lists
 * query each book by id, while longer ones scan the tables once and look the rows up in maps. Both
 * ways keep the order of the rows and give tags in byte order.
 */
#include "features/library_ext/organize/extras.h"

#include <algorithm>
#include <unordered_map>

namespace orvel::library_ext {

// A book is new when it was never opened and was added after the latest opening of a book of the
// same series and kind. If that was at 100, a book added at 150 counts and one added at 90 or 100
// does not. Hidden and deleted books are ignored on both sides, and a NULL kind never matches.
IdSet new_in_series_ids(core::Database& db) {
    auto st = db.prepare(R"(SELECT b.id FROM books b JOIN (
             SELECT series, kind, MAX(last_opened) AS lo FROM books
             WHERE series IS NOT NULL AND last_opened IS NOT NULL AND hidden = 0 AND deleted_at IS NULL
             GROUP BY series, kind) s ON s.series = b.series AND s.kind = b.kind
         WHERE b.added_at > s.lo AND b.last_opened IS NULL AND b.hidden = 0 AND b.deleted_at IS NULL)");
    IdSet out;
    while (st.step()) out.insert(st.text(0));
    return out;
}

namespace {

struct RowExtras {
    std::int64_t rating = 0;
    bool secret = false;
    std::optional<std::int64_t> deleted_at;
};

// Expects rating, secret and deleted_at in consecutive columns from first: 0 in the single-book
// query, 1 in the scan, where the id comes before them.
RowExtras read_extras(const core::Statement& st, int first) {
    if (st.is_null(first) || st.is_null(first + 1)) throw core::DbError("invalid column type: NULL rating or secret");
    return {st.int64(first), st.int64(first + 1) != 0, st.opt_int64(first + 2)};
}

}  // namespace

std::vector<core::BookListItem> attach_book_extras(core::Database& db, std::vector<core::Book> rows, const IdSet* new_ids) {
    std::vector<core::BookListItem> out;
    out.reserve(rows.size());
    if (rows.size() <= k_extras_bulk_threshold) {
        auto one = db.prepare("SELECT rating, secret, deleted_at FROM books WHERE id = ?1");
        auto tags = db.prepare("SELECT tag FROM book_tags WHERE book_id = ?1 ORDER BY tag");
        IdSet computed;
        if (!new_ids) {
            if (!rows.empty()) computed = new_in_series_ids(db);
            new_ids = &computed;
        }
        for (auto& b : rows) {
            core::BookListItem item;
            one.reset();
            one.bind(1, b.id);
            if (one.step()) {
                RowExtras e = read_extras(one, 0);
                item.rating = e.rating;
                item.secret = e.secret;
                item.deleted_at = e.deleted_at;
            }
            tags.reset();
            tags.bind(1, b.id);
            while (tags.step()) item.tags.push_back(tags.text(0));
            // The id must be read before the next line moves the book away.
            item.is_new = new_ids->contains(b.id);
            item.book = std::move(b);
            out.push_back(std::move(item));
        }
        return out;
    }

    std::unordered_map<std::string, RowExtras> extras;
    {
        // Reads the whole table, so a NULL rating or secret throws even for a book that is not in
        // rows.
        auto st = db.prepare("SELECT id, rating, secret, deleted_at FROM books");
        while (st.step()) extras.emplace(st.text(0), read_extras(st, 1));
    }
    std::unordered_map<std::string, std::vector<std::string>> tag_map;
    {
        // A plain table scan; each book's few tags are put in byte order (SQLite's BINARY
        // order) here rather than sorting the whole table by tag.
        auto st = db.prepare("SELECT book_id, tag FROM book_tags");
        while (st.step()) tag_map[st.text(0)].push_back(st.text(1));
        for (auto& [id, tags] : tag_map) std::sort(tags.begin(), tags.end());
    }
    IdSet computed;
    if (!new_ids) {
        computed = new_in_series_ids(db);
        new_ids = &computed;
    }
    for (auto& b : rows) {
        core::BookListItem item;
        if (auto it = extras.find(b.id); it != extras.end()) {
            item.rating = it->second.rating;
            item.secret = it->second.secret;
            item.deleted_at = it->second.deleted_at;
        }
        // Moves the tags out of the map, so an id may appear only once in rows.
        if (auto it = tag_map.find(b.id); it != tag_map.end()) item.tags = std::move(it->second);
        item.is_new = new_ids->contains(b.id);
        item.book = std::move(b);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace orvel::library_ext
