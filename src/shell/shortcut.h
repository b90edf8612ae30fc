#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvel::shell {

// Turns a shortcut as the interface names it ("CommandOrControl+Shift+Space", "Alt+KeyP",
// "MediaPlayPause") into a GTK accelerator ("<Control><Shift>space"); nothing for a shortcut
// without exactly one key or with an unknown part.
std::optional<std::string> gtk_accelerator(std::string_view shortcut);

}  // namespace orvel::shell
