#pragma once
// Converting a comic into a new CBZ beside it (pages copied, or re-encoded as WebP), as a job
// of its own that reports through `comic://convert` and can be cancelled at any page.
#include <string>
#include <string_view>

namespace orvel::comic {

// The ids of the jobs still running (tests wait on them).
bool convert_job_running(std::string_view job_id);

}  // namespace orvel::comic
