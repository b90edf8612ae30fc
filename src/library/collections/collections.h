#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "app/dispatcher.h"

namespace orvel::core {
class Database;
}

namespace orvel::library {

// Makes the books members of a collection, skipping those already in it; answers how many
// rows were inserted. Stops at the first failure, keeping the rows inserted before it. The
// caller holds the database mutex.
std::int64_t add_books_to_collection(core::Database& db, std::int64_t collection_id,
                                     std::span<const std::string> book_ids);

// The collections the user may see, in the user's order, with their counts and cover ids.
app::CommandResult lib_collections(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_create(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_update(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_add(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_remove(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_reorder(core::Core& core, const app::Args& args);
app::CommandResult lib_collection_delete(core::Core& core, const app::Args& args);

}  // namespace orvel::library
