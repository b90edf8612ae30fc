#pragma once
#include "app/dispatcher.h"

namespace orvel::annotations {

// The per-book plain-text clean-up switch: stored in annot_txt_cleanup, mirrored in the set the
// plain-text loader reads (core/txt_cleanup.h).
app::CommandResult annot_set_txt_cleanup(core::Core& core, const app::Args& args);
app::CommandResult annot_get_txt_cleanup(core::Core& core, const app::Args& args);

}  // namespace orvel::annotations
