#pragma once
// Converting a comic into a new CBZ beside it (pages copied, or re-encoded as WebP), as a job
// of its own that reports through `comic://convert` and can be cancelled at any page.
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace orvel::comic {

app::CommandResult comic_convert(core::Core& core, const app::Args& args);
app::CommandResult comic_convert_cancel(core::Core& core, const app::Args& args);

// The ids of the jobs still running (tests wait on them).
bool convert_job_running(std::string_view job_id);

}  // namespace orvel::comic
