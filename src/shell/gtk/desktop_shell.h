#pragma once
#include <memory>

#include "shell/assets.h"

namespace orvel::core {
class Core;
}

namespace orvel::shell {

// True when a display can be opened.
bool desktop_available();

// Opens the main window with the interface and runs the event loop; answers the exit code.
int run_desktop(std::shared_ptr<core::Core> core, FrontEndAssets assets);

}  // namespace orvel::shell
