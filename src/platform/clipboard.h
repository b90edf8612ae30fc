#pragma once
// The desktop clipboard, for pictures.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::platform {

// A picture as 8-bit RGBA rows and the same picture as a PNG file, both offered so that
// receivers keep the alpha.
struct ClipboardPicture {
    int width = 0;
    int height = 0;
    std::string_view rgba;
    std::string_view png;
};

// The desktop shell installs the routine that talks to the window system; it answers Busy while
// another program holds the clipboard.
enum class ClipboardOutcome { Done, Busy };
using ClipboardPictureFn = std::function<std::expected<ClipboardOutcome, std::string>(const ClipboardPicture&)>;
void set_clipboard_picture_handler(ClipboardPictureFn fn);

// Replaces the clipboard's contents with the picture, trying a busy clipboard six times 5 ms
// apart. Fails with "The native clipboard is not accessible due to being held by another
// party." or "Unknown error while interacting with the clipboard: " and the failing step.
std::expected<void, std::string> copy_picture_to_clipboard(const ClipboardPicture& picture);

}  // namespace orvel::platform
