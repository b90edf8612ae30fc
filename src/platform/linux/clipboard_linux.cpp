// The clipboard seam: the desktop shell hands in the routine that talks to the window system;
// without a desktop session there is no clipboard to copy to.
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/clipboard.h"

namespace orvel::platform {

namespace {

std::mutex g_clipboard_mu;

ClipboardPictureFn& clipboard_handler() {
    static ClipboardPictureFn fn;
    return fn;
}

constexpr int k_clipboard_attempts = 6;
constexpr auto k_clipboard_retry = std::chrono::milliseconds(5);

}  // namespace

void set_clipboard_picture_handler(ClipboardPictureFn fn) {
    std::lock_guard lock(g_clipboard_mu);
    clipboard_handler() = std::move(fn);
}

std::expected<void, std::string> copy_picture_to_clipboard(const ClipboardPicture& picture) {
    ClipboardPictureFn fn;
    {
        std::lock_guard lock(g_clipboard_mu);
        fn = clipboard_handler();
    }
    if (!fn)
        return std::unexpected(
            std::string("Unknown error while interacting with the clipboard: no desktop clipboard in this session"));
    for (int attempt = 1;; ++attempt) {
        auto outcome = fn(picture);
        if (!outcome) return std::unexpected("Unknown error while interacting with the clipboard: " + outcome.error());
        if (*outcome == ClipboardOutcome::Done) return {};
        if (attempt == k_clipboard_attempts)
            return std::unexpected(
                std::string("The native clipboard is not accessible due to being held by another party."));
        std::this_thread::sleep_for(k_clipboard_retry);
    }
}

}  // namespace orvel::platform
