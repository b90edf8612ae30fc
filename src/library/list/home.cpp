/*
 * Gathers the home screen's data: the number of visible books and four short lists. One page
 * query, given different conditions and orders, fills the lists inside a single database call. The
 * stalled books and new arrivals then also get their extras, and the JSON is built from the
 * collected records.
 */
#include "library/list/home.h"
#include "library/commands.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/visibility.h"
#include "library/list/extras.h"
#include "library/scan/scan.h"

namespace orvel::library {

using nlohmann::ordered_json;

std::vector<core::Book> query_book_page(core::Database& db, std::string_view extra, std::string_view order,
                                        std::int64_t limit, std::int64_t offset, const std::vector<QueryParam>& params) {
    std::string sql = fmt::format("SELECT {} FROM books WHERE {} {} ORDER BY {} LIMIT {} OFFSET {}", core::k_book_columns,
                                  core::visible_books_filter(), extra, order, limit, offset);
    auto st = db.prepare(sql);
    int i = 0;
    // Parameters are bound in list order starting at 1, so the first one is ?1. Limit and offset
    // are written into the statement and take no number.
    for (const auto& p : params) {
        if (p.kind == QueryParam::Int) st.bind(++i, p.i);
        else st.bind(++i, p.s);
    }
    std::vector<core::Book> out;
    while (st.step()) out.push_back(core::book_from_row(st));
    return out;
}

app::CommandResult lib_home(core::Core& core, const app::Args& args) {
    std::int64_t stalled_before = args.i64("stalledBefore");
    // The lists are read under the database mutex and written after it is released.
    struct Lists {
        std::int64_t total = 0;
        std::vector<core::Book> recent, added;
        std::vector<core::BookListItem> stalled, arrivals;
    };
    Lists lists = core.with_db([&](core::Database& db) {
        Lists l;
        l.total = scan::count_visible_books(db);
        l.recent = query_book_page(db, "AND last_opened IS NOT NULL", "last_opened DESC", k_home_list_limit, 0);
        l.added = query_book_page(db, "", "added_at DESC", k_home_list_limit, 0);
        // Keeps books that were started but not finished: progress 0.5 passes, 0 and 0.95 do not.
        // The cutoff is compared directly with last_opened, so it must use the same unit, and a
        // book opened exactly then is left out.
        auto stalled = query_book_page(db,
                                       "AND progress > 0 AND progress < 0.95 AND finished = 0 AND last_opened IS NOT NULL "
                                       "AND last_opened < ?1",
                                       "last_opened DESC", k_home_list_limit, 0, {{QueryParam::Int, stalled_before, {}}});
        // One set picks the arrivals and marks both lists; handing it on, even empty, spares
        // attach_book_extras a second computation.
        IdSet fresh = new_in_series_ids(db);
        std::vector<core::Book> arrivals;
        if (!fresh.empty()) {
            // The ids travel as one JSON text bound to ?1, so the statement stays the same for any
            // number of them. The set's order does not matter, since the query sorts by added_at.
            nlohmann::json ids = nlohmann::json::array();
            for (const auto& id : fresh) ids.push_back(id);
            arrivals = query_book_page(db, "AND id IN (SELECT value FROM json_each(?1))", "added_at DESC", k_home_list_limit,
                                       0, {{QueryParam::Text, 0, ids.dump()}});
        }
        l.stalled = attach_book_extras(db, std::move(stalled), &fresh);
        l.arrivals = attach_book_extras(db, std::move(arrivals), &fresh);
        return l;
    });
    ordered_json out;
    out["total"] = lists.total;
    out["recent"] = core::serialize_books(lists.recent);
    out["added"] = core::serialize_books(lists.added);
    out["stalled"] = core::serialize_book_list_items(lists.stalled);
    out["newArrivals"] = core::serialize_book_list_items(lists.arrivals);
    return out;
}

}  // namespace orvel::library
