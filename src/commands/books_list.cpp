#include "commands/books_list.h"

#include <array>
#include <utility>

namespace orvel::commands {

static std::string_view core_book_columns() {  // TMP until book.h
    return "id, path, title, author, series, volume, format, kind, size, added_at, last_opened, progress, position, finished, favorite, shelf";
}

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
    std::string sql = "SELECT " + std::string(core_book_columns()) + " FROM books WHERE ";
    sql += visible_books_filter(unlocked);
    for (const auto& [name, cond] : filters)
        if (name == filter) sql += cond;
    if (search == SearchKind::Chosung) sql += " AND title_chosung LIKE ?1 ESCAPE '\\'";
    else if (search == SearchKind::Text)
        sql += " AND (title LIKE ?1 ESCAPE '\\' OR author LIKE ?1 ESCAPE '\\' OR series LIKE ?1 ESCAPE '\\' OR path LIKE ?1 "
               "ESCAPE '\\')";
    std::string dir = desc ? "DESC" : "ASC";
    std::string opp = desc ? "ASC" : "DESC";
    if (sort == "added") sql += " ORDER BY added_at " + dir;
    else if (sort == "recent") sql += " ORDER BY last_opened IS NULL, last_opened " + dir + ", added_at " + dir;
    else if (sort == "progress")
        sql += " ORDER BY CASE WHEN finished = 0 AND progress > 0 THEN 0 WHEN finished = 1 THEN 1 ELSE 2 END " + opp +
               ", progress " + dir + ", COALESCE(last_opened, 0) " + dir;
    return sql;
}

}  // namespace orvel::commands
