#pragma once
#include <string_view>

namespace orvel::core {

// The process-wide set of books whose plain text is shown cleaned up. Filled at start-up from
// annot_txt_cleanup; the switch command keeps it in step with the table.
void set_txt_cleanup_flag(std::string_view book_id, bool on);
bool txt_cleanup_enabled(std::string_view book_id);

}  // namespace orvel::core
