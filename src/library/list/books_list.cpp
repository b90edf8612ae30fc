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
#include "core/core.h"
#include "util/memory.h"
#include "util/natural.h"
#include "util/parallel.h"
#include "util/unicode.h"

namespace orvel::library {


std::atomic<bool> unlocked_flag{false};

std::string_view visible_books_filter(bool unlocked) {
    if (unlocked) return "hidden = 0 AND deleted_at IS NULL";
    return "hidden = 0 AND deleted_at IS NULL AND secret = 0 AND id NOT IN (SELECT cb.book_id FROM collection_books cb "
           "JOIN collections c ON c.id = cb.collection_id WHERE c.secret = 1)";
}

std::string_view visible_books_filter() { return visible_books_filter(unlocked_flag.load()); }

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

std::string book_list_sql(bool unlocked, std::string_view filter, SearchKind search, std::string_view sort, bool desc,
                          std::string_view more_columns) {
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
    sql += visible_books_filter(unlocked);
    for (const auto& [name, cond] : filters)
        if (name == filter) sql += cond;
    if (search == SearchKind::Chosung) sql += " AND title_chosung LIKE ?1 ESCAPE '\\'";
    else if (search == SearchKind::Text)
        sql += " AND (title LIKE ?1 ESCAPE '\\' OR author LIKE ?1 ESCAPE '\\' OR series LIKE ?1 ESCAPE '\\' OR path LIKE ?1 "
               "ESCAPE '\\')";
    // Equal keys keep the order in which the sort's index lists them, which ends in the rowid:
    // ascending when the index is walked forwards, descending when backwards.
    std::string dir = desc ? "DESC" : "ASC";
    std::string opp = desc ? "ASC" : "DESC";
    if (sort == "added") sql += " ORDER BY added_at " + dir + ", rowid " + dir;
    else if (sort == "recent")
        sql += " ORDER BY last_opened IS NULL, last_opened " + dir + ", added_at " + dir + ", rowid";
    else if (sort == "progress")
        sql += " ORDER BY CASE WHEN finished = 0 AND progress > 0 THEN 0 WHEN finished = 1 THEN 1 ELSE 2 END " + opp +
               ", progress " + dir + ", COALESCE(last_opened, 0) " + dir + ", rowid " + opp;
    return sql;
}

namespace {

// The orders of "added", "recent" and "progress" made in memory, exactly as book_list_sql's
// ORDER BY clauses make them: rows read in rowid order keep their read position as the last key.
bool sorted_in_memory(std::string_view sort) { return sort == "added" || sort == "recent" || sort == "progress"; }

void sort_rows_by_columns(core::BookRows& rows, std::string_view sort, bool desc) {
    using Row = core::BookRows::Row;
    // -1, 0 or 1 for a before, equal to or after b in ascending order.
    auto three = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    auto flip = [desc](int c) { return desc ? -c : c; };
    auto stage = [](const Row& r) { return r.finished == 0 && r.progress > 0 ? 0 : (r.finished == 1 ? 1 : 2); };
    // Every order ends in the read position, so a stable sort gives the one order there is.
    util::parallel_stable_sort(rows.order(), [&](std::uint32_t x, std::uint32_t y) {
        const Row& a = rows.row(x);
        const Row& b = rows.row(y);
        int c = 0;
        if (sort == "added") {
            c = flip(three(a.added_at, b.added_at));
            if (c == 0) c = flip(three(x, y));
        } else if (sort == "recent") {
            c = three(!a.has_last_opened, !b.has_last_opened);
            if (c == 0) c = flip(three(a.last_opened, b.last_opened));
            if (c == 0) c = flip(three(a.added_at, b.added_at));
            if (c == 0) c = three(x, y);
        } else {
            c = -flip(three(stage(a), stage(b)));
            if (c == 0) c = flip(three(a.progress, b.progress));
            if (c == 0) c = flip(three(a.last_opened, b.last_opened));
            if (c == 0) c = -flip(three(x, y));
        }
        return c < 0;
    });
}

}  // namespace

namespace {

struct RowidRange {
    std::int64_t first, last;
};

// The list's statement for the private shelf's state `unlocked`, prepared and bound.
core::CachedStatement list_statement(core::Database& db, bool unlocked, std::string_view query,
                                     std::string_view filter, std::string_view sort, bool desc,
                                     std::string_view more_columns = {}, bool in_memory = false,
                                     std::optional<RowidRange> range = std::nullopt) {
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
    std::string sql = book_list_sql(unlocked, filter, search, in_memory ? std::string_view() : sort, desc, more_columns);
    if (range) sql += " AND rowid BETWEEN ?2 AND ?3";
    // Reading the table in its own order and sorting in memory is about twice as fast for a long
    // list as walking the sort's index, which looks up each row in the table.
    if (in_memory) sql += " ORDER BY rowid";
    auto st = db.prepare_cached(sql);
    if (search != SearchKind::None) st->bind(1, pattern);
    if (range) st->bind(2, range->first).bind(3, range->last);
    return st;
}

// A list is read in parts of at least this many rows, at most k_list_parts at once.
constexpr std::int64_t k_rows_per_part = 10000;
constexpr std::size_t k_list_parts = 4;

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> book_rowid_range(core::Database& db) {
    auto st = db.prepare_cached("SELECT (SELECT min(rowid) FROM books), (SELECT max(rowid) FROM books)");
    if (!st->step() || st->is_null(0)) return std::nullopt;
    return std::pair{st->int64(0), st->int64(1)};
}

void read_book_list_rows(core::BookRows& rows, core::Database& db, std::string_view query, std::string_view filter,
                         std::string_view sort, bool desc, bool with_extras, std::span<const BesideRead> beside) {
    const std::string_view more = with_extras ? ", rating, secret, deleted_at" : "";
    // Read once: every part shows the same shelves.
    const bool unlocked = unlocked_flag.load();
    auto read_part = [&](core::Database& on, core::BookRows& into, std::optional<RowidRange> range) {
        auto st = list_statement(on, unlocked, query, filter, sort, desc, more, true, range);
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
    for (std::size_t k = 1; k < parts; ++k) later.push_back(core::BookRows::acquire());
    util::run_parallel(jobs, [&](std::size_t k) {
        if (k >= parts) return beside[k - parts](*connections[k]);
        const RowidRange range{k == 0 ? INT64_MIN : bound(k), k + 1 == parts ? INT64_MAX : bound(k + 1) - 1};
        read_part(*connections[k], k == 0 ? rows : *later[k - 1], range);
    });
    // In rowid order, as one statement would have read them.
    for (const auto& part : later) rows.append(*part);
}

std::vector<core::Book> read_book_list_rows(core::Database& db, std::string_view query, std::string_view filter,
                                            std::string_view sort, bool desc) {
    auto st = list_statement(db, unlocked_flag.load(), query, filter, sort, desc);
    std::vector<core::Book> books;
    {
        // Room for every book of the table, so a long list is never moved while it grows.
        auto count = db.prepare_cached("SELECT count(*) FROM books");
        if (count->step()) books.reserve(static_cast<std::size_t>(count->int64(0)));
        util::advise_huge_pages(books.data(), books.capacity() * sizeof(core::Book));
    }
    while (st->step()) books.push_back(core::book_from_row(*st));
    return books;
}

namespace {

const core::Book& book_of(const core::Book& b) { return b; }
const core::Book& book_of(const core::BookListItem& it) { return it.book; }

// A stable sort that orders positions, then moves the entries into place along the
// permutation's cycles: entries are large, and no second list of them is made.
template <class T, class Less>
void stable_sort_entries(std::vector<T>& v, Less less) {
    std::vector<std::uint32_t> order(v.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return less(v[a], v[b]); });
    core::apply_order(v, order);
}

template <class T>
void sort_entries(std::vector<T>& v, std::string_view sort, bool desc) {
    auto cmp = [desc](std::string_view a, std::string_view b) {
        auto c = util::natural_cmp(a, b);
        return desc ? c > 0 : c < 0;
    };
    if (sort == "title") {
        stable_sort_entries(v, [&](const T& x, const T& y) { return cmp(book_of(x).title, book_of(y).title); });
    } else if (sort == "author") {
        stable_sort_entries(v, [&](const T& x, const T& y) {
            const core::Book& a = book_of(x);
            const core::Book& b = book_of(y);
            // Books without an author come last in both directions.
            if (a.author.has_value() != b.author.has_value()) return a.author.has_value();
            if (a.author && *a.author != *b.author) return cmp(*a.author, *b.author);
            return cmp(a.title, b.title);
        });
    }
}

}  // namespace

void sort_book_list(std::vector<core::Book>& books, std::string_view sort, bool desc) { sort_entries(books, sort, desc); }

void sort_book_list(core::BookRows& rows, std::string_view sort, bool desc) {
    if (sorted_in_memory(sort)) return sort_rows_by_columns(rows, sort, desc);
    auto cmp = [desc](std::string_view a, std::string_view b) {
        auto c = util::natural_cmp(a, b);
        return desc ? c > 0 : c < 0;
    };
    auto& order = rows.order();
    if (sort == "title") {
        util::parallel_stable_sort(order, [&](std::uint32_t x, std::uint32_t y) {
            return cmp(rows.text(rows.row(x).title), rows.text(rows.row(y).title));
        });
    } else if (sort == "author") {
        util::parallel_stable_sort(order, [&](std::uint32_t x, std::uint32_t y) {
            const auto& a = rows.row(x);
            const auto& b = rows.row(y);
            // Books without an author come last in both directions.
            if (a.author.null() != b.author.null()) return !a.author.null();
            if (!a.author.null() && rows.text(a.author) != rows.text(b.author))
                return cmp(rows.text(a.author), rows.text(b.author));
            return cmp(rows.text(a.title), rows.text(b.title));
        });
    }
}
void sort_book_list(std::vector<core::BookListItem>& items, std::string_view sort, bool desc) {
    sort_entries(items, sort, desc);
}

std::vector<core::Book> build_book_list_query(core::Database& db, std::string_view query, std::string_view filter,
                                              std::string_view sort, std::string_view order) {
    bool desc = parse_book_sort(sort, order);
    auto books = read_book_list_rows(db, query, filter, sort, desc);
    sort_book_list(books, sort, desc);
    return books;
}

app::CommandResult list_books(core::Core& core, const app::Args& args) {
    std::string query = args.text("query");
    std::string filter = args.text("filter");
    std::string sort = args.text("sort");
    // Only the rows are read under the database mutex; the order and the answer's text are
    // made after it is released.
    bool desc = parse_book_sort(sort, "");
    auto rows = core::BookRows::acquire();
    core.with_db([&](core::Database& db) { read_book_list_rows(*rows, db, query, filter, sort, desc, false); });
    sort_book_list(*rows, sort, desc);
    return app::json_text_answer(rows->books_json_text());
}

app::CommandResult get_book(core::Core& core, const app::Args& args) {
    std::string id = args.text("id");
    return core::serialize_book(core::book_by_id(core, id));
}

}  // namespace orvel::library
