/*
 * Hands a picture from the caller's thread to the GTK main loop and reports how it went. The
 * installed handler copies the picture into a shared call, queues set_on_main on the default main
 * context and waits up to two seconds on a future. set_on_main turns the pixels into a pixbuf,
 * offers it to the clipboard and fulfils the promise exactly once on each of its return paths.
 */
#include "shell/gtk/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "platform/clipboard.h"

namespace orvel::shell {

namespace {

struct ClipboardCall {
    int width = 0;
    int height = 0;
    std::string rgba;
    std::promise<std::expected<platform::ClipboardOutcome, std::string>> done;
};

gboolean set_on_main(gpointer p) {
    std::unique_ptr<std::shared_ptr<ClipboardCall>> boxed(static_cast<std::shared_ptr<ClipboardCall>*>(p));
    ClipboardCall& call = **boxed;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) {
        call.done.set_value(std::unexpected(std::string("the desktop has no clipboard")));
        return G_SOURCE_REMOVE;
    }
    // The pixbuf keeps its own copy of the pixels for as long as the clipboard offers them.
    auto* pixels = static_cast<guchar*>(g_malloc(call.rgba.size()));
    std::memcpy(pixels, call.rgba.data(), call.rgba.size());
    // Rows are width * 4 bytes apart with no padding, so a 10 by 2 picture needs 80 bytes in rgba.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, call.width, call.height, call.width * 4,
        [](guchar* data, gpointer) { g_free(data); }, nullptr);
    if (!pixbuf) {
        g_free(pixels);
        call.done.set_value(std::unexpected(std::string("Could not allocate global memory object")));
        return G_SOURCE_REMOVE;
    }
    gtk_clipboard_set_image(clipboard, pixbuf);
    g_object_unref(pixbuf);
    call.done.set_value(platform::ClipboardOutcome::Done);
    return G_SOURCE_REMOVE;
}

}  // namespace

void install_gtk_clipboard() {
    platform::set_clipboard_picture_handler(
        [](const platform::ClipboardPicture& picture) -> std::expected<platform::ClipboardOutcome, std::string> {
            auto call = std::make_shared<ClipboardCall>();
            call->width = picture.width;
            call->height = picture.height;
            call->rgba.assign(picture.rgba);
            auto answer = call->done.get_future();
            // The boxed shared_ptr gives the main thread its own hold on the call. If the wait
            // below runs out first, a late set_on_main still finds a live promise.
            g_main_context_invoke(nullptr, set_on_main, new std::shared_ptr<ClipboardCall>(call));
            // A window system that does not answer counts as a clipboard held by someone else.
            if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
                return platform::ClipboardOutcome::Busy;
            return answer.get();
        });
}

}  // namespace orvel::shell
