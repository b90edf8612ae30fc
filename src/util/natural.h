#pragma once
#include <compare>
#include <string_view>

namespace orvel::util {

// Natural order: digit runs compare by value, letters without regard to case; two texts are
// equal only when identical (ties are broken by a plain byte comparison). Allocates nothing.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// A comparator for sorts.
struct NaturalLess {
    bool operator()(std::string_view a, std::string_view b) const { return natural_cmp(a, b) < 0; }
};

}  // namespace orvel::util
