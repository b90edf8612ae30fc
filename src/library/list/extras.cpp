#include "library/list/extras.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "util/memory.h"

namespace orvel::library {

namespace {

// The visible books of each series and kind, never-opened books first, then by last opening:
// a covering index walk (idx_books_series_new) with no row looked up in the table.
constexpr std::string_view k_series_books_sql =
    "SELECT series, kind, last_opened, added_at, id FROM books WHERE series IS NOT NULL AND hidden = 0 "
    "AND deleted_at IS NULL ORDER BY series, kind, last_opened";

// The text of a column of the current row, valid until the statement steps again.
std::string_view column_view(const core::Statement& st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
}

// A book is new in its series when it was never opened and was added after the last opening
// of a book of the same series and kind. Each group's never-opened books come before its
// opened ones, the last of which holds the group's last opening.
template <class F>
void visit_new_in_series_ids(core::Database& db, F&& f) {
    auto st = db.prepare(k_series_books_sql);
    std::string series, kind;
    std::vector<std::pair<std::int64_t, std::string>> unopened;  // added_at, id
    std::optional<std::int64_t> last_opening;
    auto close_group = [&] {
        if (last_opening)
            for (const auto& [added, id] : unopened)
                if (added > *last_opening) f(std::string_view(id));
        unopened.clear();
        last_opening.reset();
    };
    while (st.step()) {
        const std::string_view s = column_view(st, 0), k = column_view(st, 1);
        if (s != series || k != kind) {
            close_group();
            series.assign(s);
            kind.assign(k);
        }
        if (st.is_null(2)) unopened.emplace_back(st.int64(3), std::string(column_view(st, 4)));
        else last_opening = st.int64(2);
    }
    close_group();
}

// Positions of the rows by id: an open-addressing table over views of the rows' own ids,
// with a chain for an id listed more than once (in list order). Each slot keeps part of its
// id's hash beside the row, so a probe past another id rarely has to read that row's id.
class RowIndex {
public:
    static constexpr std::uint32_t k_none = UINT32_MAX;

    explicit RowIndex(const std::vector<core::Book>& rows) : rows_(rows), next_(rows.size(), k_none) {
        std::size_t cap = 16;
        while (cap < rows.size() * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        std::vector<std::uint32_t> last(rows.size(), k_none);
        for (std::uint32_t i = 0; i < rows.size(); ++i) {
            const std::size_t h = hash(rows[i].id);
            Slot& slot = slots_[slot_of(rows[i].id, h)];
            if (slot.row == k_none) {
                slot = {i, tag_of(h)};
                last[i] = i;
            } else {
                const std::uint32_t first = slot.row;
                next_[last[first]] = i;
                last[first] = i;
            }
        }
    }

    std::uint32_t find(std::string_view id) const { return slots_[slot_of(id, hash(id))].row; }
    std::uint32_t next(std::uint32_t i) const { return next_[i]; }

private:
    struct Slot {
        std::uint32_t row = k_none;
        std::uint32_t tag = 0;
    };

    static std::size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
    static std::uint32_t tag_of(std::size_t h) { return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h); }

    // The slot holding id's first row, or the empty slot where it would go.
    std::size_t slot_of(std::string_view id, std::size_t h) const {
        const std::uint32_t tag = tag_of(h);
        std::size_t s = h & mask_;
        while (slots_[s].row != k_none && (slots_[s].tag != tag || rows_[slots_[s].row].id != id)) s = (s + 1) & mask_;
        return s;
    }

    const std::vector<core::Book>& rows_;
    std::vector<std::uint32_t> next_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

struct RowExtras {
    std::int64_t rating = 0;
    bool secret = false;
    std::optional<std::int64_t> deleted_at;
};

RowExtras read_extras(const core::Statement& st, int first) {
    if (st.is_null(first) || st.is_null(first + 1)) throw core::DbError("invalid column type: NULL rating or secret");
    return {st.int64(first), st.int64(first + 1) != 0, st.opt_int64(first + 2)};
}

}  // namespace

IdSet new_in_series_ids(core::Database& db) {
    IdSet out;
    visit_new_in_series_ids(db, [&](std::string_view id) { out.emplace(id); });
    return out;
}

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
            item.is_new = new_ids->contains(b.id);
            item.book = std::move(b);
            out.push_back(std::move(item));
        }
        return out;
    }

    // The whole-library way: the rows' ids are indexed once, and each row of the two table
    // scans is matched against that index straight from SQLite's text, so no map of the
    // library's ids or tags is built.
    RowIndex index(rows);
    util::advise_huge_pages(out.data(), out.capacity() * sizeof(core::BookListItem));
    out.resize(rows.size());
    {
        auto st = db.prepare("SELECT id, rating, secret, deleted_at FROM books");
        while (st.step()) {
            RowExtras e = read_extras(st, 1);
            for (std::uint32_t i = index.find(column_view(st, 0)); i != RowIndex::k_none; i = index.next(i)) {
                out[i].rating = e.rating;
                out[i].secret = e.secret;
                out[i].deleted_at = e.deleted_at;
            }
        }
    }
    {
        // A plain table scan; each book's few tags are put in byte order (SQLite's BINARY
        // order) afterwards rather than sorting the whole table by tag. A book listed twice
        // gets its tags once, at its first place, as a map taken from would give them.
        auto st = db.prepare("SELECT book_id, tag FROM book_tags");
        while (st.step()) {
            std::uint32_t i = index.find(column_view(st, 0));
            if (i != RowIndex::k_none) out[i].tags.emplace_back(column_view(st, 1));
        }
        for (auto& item : out)
            if (item.tags.size() > 1) std::sort(item.tags.begin(), item.tags.end());
    }
    if (new_ids) {
        for (std::size_t i = 0; i < rows.size(); ++i) out[i].is_new = new_ids->contains(rows[i].id);
    } else {
        visit_new_in_series_ids(db, [&](std::string_view id) {
            for (std::uint32_t i = index.find(id); i != RowIndex::k_none; i = index.next(i)) out[i].is_new = true;
        });
    }
    for (std::size_t i = 0; i < rows.size(); ++i) out[i].book = std::move(rows[i]);
    return out;
}

}  // namespace orvel::library
