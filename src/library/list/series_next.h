#pragma once
// The book that follows another: the next volume of its series, or the next book of its folder.
#include <optional>
#include <string_view>
#include <vector>

#include "core/book.h"

namespace orvel::library {

// The candidate after `id` once the candidates are in reading order (by volume where both
// books have different volumes, otherwise by file name in natural order); none when `id` is
// the last or not among them.
std::optional<core::Book> book_after(std::vector<core::Book> candidates, std::string_view id);

}  // namespace orvel::library
