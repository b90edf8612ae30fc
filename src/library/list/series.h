#pragma once
#include <vector>

#include "core/book.h"

namespace orvel::library {

// Orders the books of one series: by volume where both books have different volumes,
// otherwise by file name in natural order. That rule alone is not a total order when only
// some books have a volume, so the books with a volume and those without are each sorted
// and then merged by file name: the result is the rule's order whenever the rule is a
// consistent order on the list, and a stable, well-defined order otherwise.
void sort_by_volume(std::vector<core::BookListItem>& items);

}  // namespace orvel::library
