#pragma once
#include <string_view>

namespace orvel::util {

// Whether two secrets are equal, in time that does not depend on where they differ (only on
// the length of the given text when the lengths differ).
bool same_secret(std::string_view a, std::string_view b);

}  // namespace orvel::util
