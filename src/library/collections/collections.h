#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace orvel::core {
class Database;
}

namespace orvel::library {

// Makes the books members of a collection, skipping those already in it; answers how many
// rows were inserted. Stops at the first failure, keeping the rows inserted before it. The
// caller holds the database mutex.
std::int64_t add_books_to_collection(core::Database& db, std::int64_t collection_id,
                                     std::span<const std::string> book_ids);

}  // namespace orvel::library
