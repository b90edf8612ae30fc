#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/book_rows.h"

namespace orvel::library {

// What the series order looks at of a book.
struct VolumeKey {
    std::optional<double> volume;
    std::string_view path;
};

// Orders the books of one series: by volume where both books have different volumes,
// otherwise by file name in natural order. That rule alone is not a total order when only
// some books have a volume, so the books with a volume and those without are each sorted
// and then merged by file name: the result is the rule's order whenever the rule is a
// consistent order on the list, and a stable, well-defined order otherwise. Answers the
// books' positions in that order.
std::vector<std::uint32_t> volume_order(std::span<const VolumeKey> books);
// The same order of the rows at `order` (positions of rows), in place.
void sort_by_volume(const core::BookRows& rows, std::vector<std::uint32_t>& order);

}  // namespace orvel::library
