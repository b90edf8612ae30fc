/*
 * Finds the book that follows a given one. The command loads the book, gathers candidates of the
 * same kind from its series, or from its own folder when it has no series, and lets book_after
 * order them and step one past the id. The queries do not leave the book itself out, since its
 * place in the order is what leads to the next.
 */
#include "library/list/series_next.h"
#include "library/commands.h"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "library/list/series.h"
#include "core/book_json.h"
#include "core/visibility.h"

namespace orvel::library {

namespace fs = std::filesystem;

namespace {

// Requires book.series to be set; next_in_series calls this only in that case.
std::vector<core::Book> series_candidates(core::Core& core, const core::Book& book) {
    const std::string sql = "SELECT " + std::string(core::k_book_columns) + " FROM books WHERE " +
                            std::string(core::visible_books_filter()) + " AND series = ?1 AND kind = ?2";
    return core.with_db([&](core::Database& db) {
        std::vector<core::Book> out;
        auto st = db.prepare(sql);
        st.bind_all(*book.series, book.kind);
        while (st.step()) out.push_back(core::book_from_row(st));
        return out;
    });
}

// The books of one kind directly inside `folder`; books in its sub-folders are left out.
std::vector<core::Book> folder_candidates(core::Core& core, const core::Book& book, const fs::path& folder) {
    std::string prefix = folder.string();
    // Without the closing separator, /b/Foo would also match files in /b/Foobar. A root such as /
    // already ends with one.
    if (!prefix.ends_with(fs::path::preferred_separator)) prefix += fs::path::preferred_separator;
    // A plain text comparison: "%" and "_" in folder names mean themselves.
    const std::string sql = "SELECT " + std::string(core::k_book_columns) + " FROM books WHERE " +
                            std::string(core::visible_books_filter()) +
                            " AND kind = ?2 AND substr(path, 1, length(?1)) = ?1";
    return core.with_db([&](core::Database& db) {
        std::vector<core::Book> out;
        auto st = db.prepare(sql);
        st.bind_all(prefix, book.kind);
        while (st.step()) {
            core::Book b = core::book_from_row(st);
            // The prefix also matches deeper files: for /b/Foo/, the file /b/Foo/x/1.cbz passes
            // the query but has the parent /b/Foo/x and is dropped here.
            if (fs::path(b.path).parent_path() == folder) out.push_back(std::move(b));
        }
        return out;
    });
}

}  // namespace

std::optional<core::Book> book_after(std::vector<core::Book> candidates, std::string_view id) {
    // The volume-then-name rule can contradict itself when only some books have a volume;
    // the series overview's ordering is total and agrees with the rule wherever it is consistent.
    std::vector<VolumeKey> keys;
    keys.reserve(candidates.size());
    // The keys view the paths inside candidates, so nothing may be moved out of it before
    // volume_order has returned.
    for (const auto& b : candidates) keys.push_back({b.volume, b.path});
    const std::vector<std::uint32_t> order = volume_order(keys);
    for (std::size_t i = 0; i < order.size(); ++i)
        if (candidates[order[i]].id == id) {
            if (i + 1 == order.size()) return std::nullopt;
            return std::move(candidates[order[i + 1]]);
        }
    // Reached when the id is not among the candidates, for example when the visibility filter
    // leaves the book itself out.
    return std::nullopt;
}

app::CommandResult next_in_series(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const core::Book book = core::book_by_id(core, id);
    std::vector<core::Book> candidates;
    if (book.series) {
        candidates = series_candidates(core, book);
    } else {
        const fs::path folder = fs::path(book.path).parent_path();
        if (folder.empty()) return nullptr;
        candidates = folder_candidates(core, book, folder);
    }
    auto next = book_after(std::move(candidates), id);
    if (!next) return nullptr;
    return core::serialize_book(*next);
}

}  // namespace orvel::library
