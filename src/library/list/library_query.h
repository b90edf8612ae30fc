#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/book_rows.h"

namespace orvel::core {
class Core;
}

namespace orvel::library {

// What the library screen shows: filter, search, sort and at most one of collection, tag,
// series and folder.
struct LibQuery {
    std::string query, filter, sort, order;
    std::optional<std::int64_t> collection_id;
    std::optional<std::string> tag, series, folder;
};

// The list's rows with every extra (tags and newness too), filtered and ordered: the answer is
// rows->order(). The caller holds the database mutex.
core::BookRows::Lease run_library_query(core::Database& db, const LibQuery& q);
// Calls `read` with the same rows, read with only the reading under the database mutex (`order()`
// is the list), then keeps them for the next list when they are the whole shelf.
void use_library_rows(core::Core& core, const LibQuery& q, const std::function<void(const core::BookRows&)>& read);

inline constexpr std::size_t k_new_arrivals_limit = 30;

// Reads the whole shelf, writes its list items and keeps them for the next list: a process's
// first read pays for fresh memory and cold connections, which the interface's first list would
// otherwise wait for.
void warm_library_list(const std::shared_ptr<core::Core>& core);
// The same on the pool, after a scan has changed the books; a list of the whole shelf asked for
// meanwhile waits for it. Nothing when the core is not shared.
void warm_library_list_soon(core::Core& core);

}  // namespace orvel::library
