#pragma once

namespace orvel::library {

// Process-wide, false at start and never saved. While set, reading history is not recorded:
// no saved progress, no opening time, no reading time.
bool incognito_flag();
void set_incognito_flag(bool value);

}  // namespace orvel::library
