#pragma once
#include <string>
#include <unordered_set>
#include <vector>

#include "core/book.h"

namespace orvel::library {

using IdSet = std::unordered_set<std::string>;

// Never-opened books added after the latest opening of another book of the same series and
// kind. The caller holds the database mutex.
IdSet new_in_series_ids(core::Database& db);

// Adds rating, tags, isNew, secret and deletedAt to each of a few records, in order, reading
// them by key (long lists get theirs as they are read, see read_book_list_rows). A caller that
// already holds the new-id set hands it in. The caller holds the database mutex.
std::vector<core::BookListItem> attach_book_extras(core::Database& db, std::vector<core::Book> rows,
                                                   const IdSet* new_ids = nullptr);

}  // namespace orvel::library
