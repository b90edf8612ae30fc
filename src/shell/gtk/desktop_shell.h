#pragma once
#include <memory>


namespace orvel::core {
class Core;
}
namespace orvel::config {
struct AppContext;
}

namespace orvel::shell {

// True when a display can be opened.
bool desktop_available();

// Opens the main window with the interface and runs the event loop; answers the exit code.
int run_desktop(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> ctx);

}  // namespace orvel::shell
