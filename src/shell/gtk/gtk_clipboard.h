#pragma once

namespace orvel::shell {

// Lets the back end put pictures on the desktop clipboard (see platform/platform.h).
void install_gtk_clipboard();

}  // namespace orvel::shell
