/*
 * Sends the change event and drops any std::exception that sending it raises.
 */
#include "scan/library_events.h"

#include <nlohmann/json.hpp>

#include "app/events.h"

namespace orvel::scan {

void emit_library_changed() {
    try {
        app::emit("library://changed", nullptr);
    } catch (const std::exception&) {
    }
}

}  // namespace orvel::scan
