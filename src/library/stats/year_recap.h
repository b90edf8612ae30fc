#pragma once
#include "app/dispatcher.h"

namespace orvel::library {

// One calendar year of reading: monthly time, reading days, the longest run inside the year,
// the books finished between two times and the year's most-read books and authors.
app::CommandResult lib_year_recap(core::Core& core, const app::Args& args);
// Writes the recap card (base64, bare or as a data URL) to a path ending in ".png".
app::CommandResult lib_save_png(core::Core& core, const app::Args& args);

}  // namespace orvel::library
