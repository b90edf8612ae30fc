/*
 * Builds and runs the query behind the library's book list, and answers single books by id. The
 * SQL text is put together from fixed fragments chosen by filter, search kind and sort, and the
 * user's search text reaches it only as a bound parameter. Added, recent and progress orders are
 * left to the database, while title and author are sorted afterwards in memory, where natural
 * comparison is available. A shared atomic flag decides whether secret books take part.
 */
#include "commands/books_list.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/book.h"
#include "core/core.h"
#include "util/natural.h"
#include "util/unicode.h"

namespace orvel::commands {


// Starts locked, so secret books stay out of lists until something sets it.
std::atomic<bool> unlocked_flag{false};

// Both forms are plain terms joined by AND, so callers can append further AND conditions. When
// locked, a book is left out if it is secret itself or belongs to at least one secret collection.
std::string_view visible_books_filter(bool unlocked) {
    if (unlocked) return "hidden = 0 AND deleted_at IS NULL";
    return "hidden = 0 AND deleted_at IS NULL AND secret = 0 AND id NOT IN (SELECT cb.book_id FROM collection_books cb "
           "JOIN collections c ON c.id = cb.collection_id WHERE c.secret = 1)";
}

std::string_view visible_books_filter() { return visible_books_filter(unlocked_flag.load()); }

// Puts a backslash before LIKE's wildcards and before the backslash itself, so 50%_a becomes
// 50\%\_a and matches literally. It works only together with ESCAPE '\' in the query.
std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// Answers true for descending. An explicit order wins; anything else, such as the empty string
// list_books passes, falls back to the sort's own default: descending for these four, ascending
// for the rest.
bool parse_book_sort(std::string_view sort, std::string_view order) {
    if (order == "desc") return true;
    if (order == "asc") return false;
    return sort == "added" || sort == "recent" || sort == "progress" || sort == "rating";
}

std::string book_list_sql(bool unlocked, std::string_view filter, SearchKind search, std::string_view sort, bool desc) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> filters{{
        {"reading", " AND progress > 0 AND finished = 0"},
        {"unread", " AND progress = 0 AND finished = 0"},
        {"finished", " AND finished = 1"},
        {"favorite", " AND favorite = 1"},
        {"pdf", " AND COALESCE(shelf, kind) = 'pdf'"},
        {"comic", " AND COALESCE(shelf, kind) = 'comic'"},
        {"text", " AND COALESCE(shelf, kind) = 'text'"},
    }};
    std::string sql = "SELECT " + std::string(core::k_book_columns) + " FROM books WHERE ";
    sql += visible_books_filter(unlocked);
    // A name that is not in the table adds no condition, so an empty or unknown filter lists every
    // visible book.
    for (const auto& [name, cond] : filters)
        if (name == filter) sql += cond;
    if (search == SearchKind::Chosung) sql += " AND title_chosung LIKE ?1 ESCAPE '\\'";
    else if (search == SearchKind::Text)
        sql += " AND (title LIKE ?1 ESCAPE '\\' OR author LIKE ?1 ESCAPE '\\' OR series LIKE ?1 ESCAPE '\\' OR path LIKE ?1 "
               "ESCAPE '\\')";
    std::string dir = desc ? "DESC" : "ASC";
    // The progress sort ranks its groups in the opposite direction to its values: descending gives
    // groups 0, 1, 2, so books being read come first, then finished ones, then the others, with
    // the highest progress first inside a group.
    std::string opp = desc ? "ASC" : "DESC";
    if (sort == "added") sql += " ORDER BY added_at " + dir;
    else if (sort == "recent") sql += " ORDER BY last_opened IS NULL, last_opened " + dir + ", added_at " + dir;
    else if (sort == "progress")
        sql += " ORDER BY CASE WHEN finished = 0 AND progress > 0 THEN 0 WHEN finished = 1 THEN 1 ELSE 2 END " + opp +
               ", progress " + dir + ", COALESCE(last_opened, 0) " + dir;
    return sql;
}

std::vector<core::Book> build_book_list_query(core::Database& db, std::string_view query, std::string_view filter,
                                              std::string_view sort, std::string_view order) {
    bool unlocked = unlocked_flag.load();
    std::string_view text = util::trim_ws(query);
    SearchKind search = SearchKind::None;
    std::string pattern;
    if (!text.empty()) {
        // These queries are reduced to their chosung_key and compared with title_chosung alone;
        // other text is matched as typed, after trimming, against title, author, series and path.
        if (util::has_hangul_consonant(text)) {
            search = SearchKind::Chosung;
            pattern = "%" + escape_like(util::chosung_key(text)) + "%";
        } else {
            search = SearchKind::Text;
            pattern = "%" + escape_like(text) + "%";
        }
    }
    bool desc = parse_book_sort(sort, order);
    // The pattern is not part of the SQL, so the cached statement texts are limited to the
    // combinations of fixed choices.
    auto st = db.prepare_cached(book_list_sql(unlocked, filter, search, sort, desc));
    // Without a search the statement has no ?1 to bind.
    if (search != SearchKind::None) st->bind(1, pattern);
    std::vector<core::Book> books;
    while (st->step()) books.push_back(core::book_from_row(*st));

    // Descending flips the test instead of reversing the finished list, so equal items keep their
    // order and the comparison stays strict, as std::stable_sort needs.
    auto cmp = [desc](std::string_view a, std::string_view b) {
        auto c = util::natural_cmp(a, b);
        return desc ? c > 0 : c < 0;
    };
    if (sort == "title") {
        std::stable_sort(books.begin(), books.end(),
                         [&](const core::Book& a, const core::Book& b) { return cmp(a.title, b.title); });
    } else if (sort == "author") {
        std::stable_sort(books.begin(), books.end(), [&](const core::Book& a, const core::Book& b) {
            // Books without an author come last in both directions.
            if (a.author.has_value() != b.author.has_value()) return a.author.has_value();
            if (a.author && *a.author != *b.author) return cmp(*a.author, *b.author);
            return cmp(a.title, b.title);
        });
    }
    return books;
}

app::CommandResult list_books(core::Core& core, const app::Args& args) {
    std::string query = args.text("query");
    std::string filter = args.text("filter");
    std::string sort = args.text("sort");
    auto books = core.with_db([&](core::Database& db) { return build_book_list_query(db, query, filter, sort, ""); });
    return core::serialize_books(books);
}

app::CommandResult get_book(core::Core& core, const app::Args& args) {
    std::string id = args.text("id");
    return core::serialize_book(core::book_by_id(core, id));
}

}  // namespace orvel::commands
