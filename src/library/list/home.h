#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/book.h"

namespace orvel::library {

// One page of visible books: `extra` follows the visibility clause (empty or starting with
// "AND"), `order` follows ORDER BY; params bind ?1, ?2 ... of extra. Only fixed texts of this
// program are passed as extra and order. The caller holds the database mutex.
struct QueryParam {
    enum Kind { Int, Text } kind;
    std::int64_t i = 0;
    std::string s;
};
std::vector<core::Book> query_book_page(core::Database& db, std::string_view extra, std::string_view order,
                                        std::int64_t limit, std::int64_t offset,
                                        const std::vector<QueryParam>& params = {});

inline constexpr std::int64_t k_home_list_limit = 14;

}  // namespace orvel::library
