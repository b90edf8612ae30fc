#include "library/list/extras.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/visibility.h"

namespace orvel::library {

namespace {

// A book is new in its series when it was never opened and was added after the last opening
// of a book of the same series and kind. Each group's never-opened books come before its
// opened ones, the last of which holds the group's last opening.
template <class F>
void visit_new_in_series_ids(core::Database& db, F&& f) {
    // The shelved books of each series and kind, never-opened books first, then by last opening:
    // a covering index walk (idx_books_series_new) with no row looked up in the table.
    static const std::string sql = fmt::format(
        "SELECT series, kind, last_opened, added_at, id FROM books WHERE series IS NOT NULL AND {} "
        "ORDER BY series, kind, last_opened",
        core::k_shelved_books);
    auto st = db.prepare(sql);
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
        const std::string_view s = core::column_text_view(st, 0), k = core::column_text_view(st, 1);
        if (s != series || k != kind) {
            close_group();
            series.assign(s);
            kind.assign(k);
        }
        if (st.is_null(2)) unopened.emplace_back(st.int64(3), std::string(core::column_text_view(st, 4)));
        else last_opening = st.int64(2);
    }
    close_group();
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
            if (one.is_null(0) || one.is_null(1)) throw core::DbError("invalid column type: NULL rating or secret");
            item.rating = one.int64(0);
            item.secret = one.int64(1) != 0;
            item.deleted_at = one.opt_int64(2);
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

}  // namespace orvel::library
