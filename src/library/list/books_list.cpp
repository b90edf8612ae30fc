#include "library/list/books_list.h"
#include "library/commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/book.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/visibility.h"
#include "util/natural.h"
#include "util/parallel.h"
#include "util/unicode.h"

namespace orvel::library {

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

bool parse_book_sort(std::string_view sort, std::string_view order) {
    if (order == "desc") return true;
    if (order == "asc") return false;
    return sort == "added" || sort == "recent" || sort == "progress" || sort == "rating";
}

std::string book_list_sql(bool unlocked, std::string_view filter, SearchKind search, std::string_view more_columns,
                          bool part) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> filters{{
        {"reading", " AND progress > 0 AND finished = 0"},
        {"unread", " AND progress = 0 AND finished = 0"},
        {"finished", " AND finished = 1"},
        {"favorite", " AND favorite = 1"},
        {"pdf", " AND COALESCE(shelf, kind) = 'pdf'"},
        {"comic", " AND COALESCE(shelf, kind) = 'comic'"},
        {"text", " AND COALESCE(shelf, kind) = 'text'"},
    }};
    std::string sql = "SELECT " + std::string(core::k_book_columns) + std::string(more_columns) + " FROM books WHERE ";
    sql += core::visible_books_filter(unlocked);
    for (const auto& [name, cond] : filters)
        if (name == filter) sql += cond;
    if (search == SearchKind::Chosung) sql += " AND title_chosung LIKE ?1 ESCAPE '\\'";
    else if (search == SearchKind::Text)
        sql += " AND (title LIKE ?1 ESCAPE '\\' OR author LIKE ?1 ESCAPE '\\' OR series LIKE ?1 ESCAPE '\\' OR path LIKE ?1 "
               "ESCAPE '\\')";
    if (part) sql += " AND rowid BETWEEN ?2 AND ?3";
    // Reading the table in its own order and sorting in memory is about twice as fast for a long
    // list as walking a sort's index, which looks up each row in the table.
    sql += " ORDER BY rowid";
    return sql;
}

namespace {

// The orders of "added", "recent" and "progress": rows read in rowid order keep their read
// position as the last key.
bool sorted_by_columns(std::string_view sort) { return sort == "added" || sort == "recent" || sort == "progress"; }

void sort_rows_by_columns(core::BookRows& rows, std::string_view sort, bool desc) {
    using Row = core::BookRows::Row;
    // The values each order compares, side by side: a long list is sorted without reaching
    // into its rows, far apart in memory, at every comparison.
    struct Key {
        std::int64_t added_at, last_opened;
        double progress;
        std::uint32_t i;
        std::int8_t stage;  // reading, finished, unread
        bool unopened;
    };
    auto stage = [](const Row& r) -> std::int8_t {
        return r.finished == 0 && r.progress > 0 ? 0 : (r.finished == 1 ? 1 : 2);
    };
    auto& order = rows.order();
    std::vector<Key> keys;
    keys.reserve(order.size());
    for (const std::uint32_t i : order) {
        const Row& r = rows.row(i);
        keys.push_back({r.added_at, r.last_opened, r.progress, i, stage(r), !r.has_last_opened});
    }
    // -1, 0 or 1 for a before, equal to or after b in ascending order.
    auto three = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    auto flip = [desc](int c) { return desc ? -c : c; };
    // Every order ends in the read position, so a stable sort gives the one order there is.
    if (sort == "added") {
        util::parallel_stable_sort(keys, [&](const Key& a, const Key& b) {
            int c = flip(three(a.added_at, b.added_at));
            if (c == 0) c = flip(three(a.i, b.i));
            return c < 0;
        });
    } else if (sort == "recent") {
        util::parallel_stable_sort(keys, [&](const Key& a, const Key& b) {
            // Opened books first, the latest first; then the newest added.
            int c = three(a.unopened, b.unopened);
            if (c == 0) c = flip(three(a.last_opened, b.last_opened));
            if (c == 0) c = flip(three(a.added_at, b.added_at));
            if (c == 0) c = three(a.i, b.i);
            return c < 0;
        });
    } else {
        util::parallel_stable_sort(keys, [&](const Key& a, const Key& b) {
            // Reading, then finished, then unread (reversed when ascending).
            int c = -flip(three(a.stage, b.stage));
            if (c == 0) c = flip(three(a.progress, b.progress));
            if (c == 0) c = flip(three(a.last_opened, b.last_opened));
            if (c == 0) c = -flip(three(a.i, b.i));
            return c < 0;
        });
    }
    for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].i;
}

void sort_rows_by_texts(core::BookRows& rows, std::string_view sort, bool desc) {
    auto before = [desc](int c) { return desc ? c > 0 : c < 0; };
    auto& order = rows.order();
    if (sort == "title") {
        const TextOrder titles = TextOrder::titles(rows);
        util::parallel_stable_sort(order, [&](std::uint32_t x, std::uint32_t y) { return before(titles(x, y)); });
    } else if (sort == "author") {
        const TextOrder titles = TextOrder::titles(rows), authors = TextOrder::authors(rows);
        util::parallel_stable_sort(order, [&](std::uint32_t x, std::uint32_t y) {
            const auto& a = rows.row(x);
            const auto& b = rows.row(y);
            // Books without an author come last in both directions.
            if (a.author.null() != b.author.null()) return !a.author.null();
            if (!a.author.null())
                if (const int c = authors(x, y); c != 0) return before(c);
            return before(titles(x, y));
        });
    }
}

// Places pay for themselves when a good part of the rows is listed, or when they are there.
bool ranks_worth_it(const core::BookRows& rows, bool ready) {
    return ready || rows.order().size() * 4 >= rows.size();
}

struct RowidRange {
    std::int64_t first, last;
};

// The list's statement for the private shelf's state `unlocked`, prepared and bound.
core::CachedStatement list_statement(core::Database& db, bool unlocked, std::string_view query,
                                     std::string_view filter, std::string_view more_columns,
                                     std::optional<RowidRange> range) {
    std::string_view text = util::trim_ws(query);
    SearchKind search = SearchKind::None;
    std::string pattern;
    if (!text.empty()) {
        if (util::has_hangul_consonant(text)) {
            search = SearchKind::Chosung;
            pattern = "%" + escape_like(util::chosung_key(text)) + "%";
        } else {
            search = SearchKind::Text;
            pattern = "%" + escape_like(text) + "%";
        }
    }
    auto st = db.prepare_cached(book_list_sql(unlocked, filter, search, more_columns, range.has_value()));
    if (search != SearchKind::None) st->bind(1, pattern);
    if (range) st->bind(2, range->first).bind(3, range->last);
    return st;
}

// A list is read in parts of at least this many rows, at most k_list_parts at once.
constexpr std::int64_t k_rows_per_part = 10000;
constexpr std::size_t k_list_parts = 4;

}  // namespace

namespace {

std::size_t table_rows(core::Database& db) {
    auto st = db.prepare_cached("SELECT count(*) FROM books");
    return st->step() ? static_cast<std::size_t>(std::max<std::int64_t>(0, st->int64(0))) : 0;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> book_rowid_range(core::Database& db) {
    auto st = db.prepare_cached("SELECT (SELECT min(rowid) FROM books), (SELECT max(rowid) FROM books)");
    if (!st->step() || st->is_null(0)) return std::nullopt;
    return std::pair{st->int64(0), st->int64(1)};
}

void read_book_list_rows(core::BookRows& rows, core::Database& db, std::string_view query, std::string_view filter,
                         bool with_extras, std::span<const BesideRead> beside, bool every_shelf) {
    const std::string_view more = with_extras ? ", rating, secret, deleted_at" : "";
    // Read once: every part shows the same shelves.
    const bool unlocked = every_shelf || core::secret_unlocked();
    auto read_part = [&](core::Database& on, core::BookRows& into, std::optional<RowidRange> range) {
        auto st = list_statement(on, unlocked, query, filter, more, range);
        while (st->step()) into.add_row(*st, with_extras);
    };
    // The parts split the table's rowids evenly; the first and last are open-ended.
    __int128 low = 0, span = 0;
    if (const auto range = book_rowid_range(db)) {
        low = range->first;
        span = __int128{range->second} - low + 1;
    }
    const auto most = static_cast<std::size_t>(std::clamp<__int128>(span / k_rows_per_part, 1, k_list_parts));
    const std::size_t parts = std::min(util::parallel_parts(k_list_parts), most);
    // Room for every row up front: growing a long list by doubling copies it into fresh memory
    // each time, which the first list of the process pays for page by page.
    const std::size_t count = table_rows(db);
    rows.reserve(count);
    // Each job reads on a connection of its own: the readers, and this connection for the last.
    // A short table, or no readers, is read on this connection alone, one job after another.
    const std::size_t jobs = parts + beside.size();
    std::vector<core::Database*> connections(jobs, nullptr);
    connections[jobs - 1] = &db;
    for (std::size_t k = 0; parts > 1 && k + 1 < jobs; ++k)
        if (!(connections[k] = db.reader(k))) break;
    if (parts == 1 || std::find(connections.begin(), connections.end(), nullptr) != connections.end()) {
        read_part(db, rows, std::nullopt);
        for (const auto& read : beside) read(db);
        return;
    }
    auto bound = [&](std::size_t k) { return static_cast<std::int64_t>(low + span * k / parts); };
    std::vector<core::BookRows::Lease> later;
    for (std::size_t k = 1; k < parts; ++k) {
        later.push_back(core::BookRows::acquire());
        later.back()->reserve(count / parts + count / parts / 4);
    }
    util::run_parallel(jobs, [&](std::size_t k) {
        if (k >= parts) return beside[k - parts](*connections[k]);
        const RowidRange range{k == 0 ? INT64_MIN : bound(k), k + 1 == parts ? INT64_MAX : bound(k + 1) - 1};
        read_part(*connections[k], k == 0 ? rows : *later[k - 1], range);
    });
    // In rowid order, as one statement would have read them.
    for (const auto& part : later) rows.append(*part);
}

TextOrder TextOrder::titles(core::BookRows& rows) {
    using Row = core::BookRows::Row;
    return {rows, &Row::title, ranks_worth_it(rows, rows.has_title_ranks()) ? &rows.title_ranks() : nullptr};
}

TextOrder TextOrder::authors(core::BookRows& rows) {
    using Row = core::BookRows::Row;
    return {rows, &Row::author, ranks_worth_it(rows, rows.has_author_ranks()) ? &rows.author_ranks() : nullptr};
}

int TextOrder::operator()(std::uint32_t x, std::uint32_t y) const {
    if (ranks_) {
        const std::uint32_t a = (*ranks_)[x], b = (*ranks_)[y];
        return a < b ? -1 : (b < a ? 1 : 0);
    }
    const auto c = util::natural_cmp(rows_.text(rows_.row(x).*text_of_), rows_.text(rows_.row(y).*text_of_));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void sort_book_list(core::BookRows& rows, std::string_view sort, bool desc) {
    if (sorted_by_columns(sort)) sort_rows_by_columns(rows, sort, desc);
    else sort_rows_by_texts(rows, sort, desc);
}

core::BookRows::Lease visible_book_rows(core::Database& db, std::string_view sort) {
    auto rows = core::BookRows::acquire();
    read_book_list_rows(*rows, db, "", "all", true);
    sort_book_list(*rows, sort, parse_book_sort(sort, ""));
    return rows;
}

app::CommandResult list_books(core::Core& core, const app::Args& args) {
    std::string query = args.text("query");
    std::string filter = args.text("filter");
    std::string sort = args.text("sort");
    // Only the rows are read under the database mutex; the order and the answer's text are
    // made after it is released.
    bool desc = parse_book_sort(sort, "");
    auto rows = core::BookRows::acquire();
    core.with_db([&](core::Database& db) { read_book_list_rows(*rows, db, query, filter, false); });
    sort_book_list(*rows, sort, desc);
    return app::json_text_answer(rows->books_json_text());
}

app::CommandResult get_book(core::Core& core, const app::Args& args) {
    std::string id = args.text("id");
    return core::serialize_book(core::book_by_id(core, id));
}

}  // namespace orvel::library
