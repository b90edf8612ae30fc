#pragma once
#include <string>

#include "shell/assets.h"

namespace orvel::config {

struct WindowSettings {
    std::string label = "main";
    std::string title = "Orvel Reader";
    int width = 1280;
    int height = 820;
    int min_width = 900;
    int min_height = 600;
    bool center = true;
};

// What the shell is built from: the product, the main window and the interface's files.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowSettings main_window;
    shell::FrontEndAssets assets;
};

AppContext make_app_context(shell::FrontEndAssets assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A failure
// there writes one line to standard error and ends the process with exit code 101.
AppContext build_app_context_on_thread(shell::FrontEndAssets assets);

}  // namespace orvel::config
