/*
 * Draws one random unfinished book in two steps inside one with_db call: count the candidates,
 * then fetch the single row at an offset drawn from a clock seed. The command supplies the seed
 * and the ids to leave out, and answers the book as JSON.
 */
#include "library/list/random_pick.h"
#include "library/commands.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/visibility.h"
#include "library/list/extras.h"
#include "library/list/home.h"

namespace orvel::library {

namespace {

// The exclusion list travels as one bound JSON text, so the statement never grows with it.
constexpr const char* k_candidates = "AND finished = 0 AND id NOT IN (SELECT value FROM json_each(?1))";

}  // namespace

std::optional<core::BookListItem> pick_random_book(core::Database& db, const std::vector<std::string>& exclude,
                                                   std::uint64_t seed) {
    const std::string ids = nlohmann::json(exclude).dump();
    // The count and the page query below must share k_candidates and the same ids, or the offset
    // could point past the last candidate.
    auto count_st =
        db.prepare(fmt::format("SELECT COUNT(*) FROM books WHERE {} {}", core::visible_books_filter(), k_candidates));
    count_st.bind(1, ids);
    std::int64_t count = count_st.step() ? count_st.int64(0) : 0;
    if (count <= 0) return std::nullopt;
    // The early return above keeps the divisor from being zero. With 5 candidates, seed 1 steps to
    // 1082269761, and the remainder 1 picks the second book by rowid.
    const std::uint64_t offset = xorshift64(seed) % static_cast<std::uint64_t>(count);
    auto rows = query_book_page(db, k_candidates, "rowid", 1, static_cast<std::int64_t>(offset),
                                {{QueryParam::Text, 0, ids}});
    auto items = attach_book_extras(db, std::move(rows));
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

app::CommandResult lib_random_pick(core::Core& core, const app::Args& args) {
    const auto exclude = args.texts("exclude");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(std::string("second time provided was later than self"));
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return core.with_db([&](core::Database& db) -> app::CommandResult {
        // Adding 1 keeps the seed from being zero at the epoch itself; xorshift64 maps zero to
        // zero.
        auto pick = pick_random_book(db, exclude, ns + 1);
        if (!pick) return nlohmann::ordered_json(nullptr);
        return core::serialize_book_list_item(*pick);
    });
}

}  // namespace orvel::library
