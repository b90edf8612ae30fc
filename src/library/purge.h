#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::library {

// How long a book stays in the trash before the start-up purge ends its stay: 30 days.
inline constexpr std::int64_t k_trash_retention_ms = 30LL * 86'400'000;

// Ends one book's stay in the catalogue. A book whose file lies in a library folder keeps its
// row, hidden and out of the trash, so that the next scan does not bring it back; its bookmarks
// go. Any other book's row is deleted (its memberships, tags and bookmarks with it). Files are
// never touched. Takes the database mutex itself; a missing row is success. Throws DbError.
void purge_book(core::Core& core, std::string_view id);

// Purges every book trashed before now_ms minus the retention period, oldest ids in the order
// the database gives them, stopping at the first failure. Failures are dropped: the books left
// wait for the next start.
void purge_trash_older_than(core::Core& core, std::int64_t now_ms);

// The start-up entry: the above with the current time.
void purge_old_trash(const std::shared_ptr<core::Core>& core);

}  // namespace orvel::library
