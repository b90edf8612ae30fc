/*
 * Takes one page out of a comic and hands it to the book's cover, the clipboard or a file the
 * caller names. The three commands share one path: arguments are read, the page's raw bytes are
 * fetched through a common helper, and the result goes to the library or platform call that does
 * the work. Cover and save pass those bytes on unchanged, while copying decodes them first. A page
 * that cannot be read leaves as a thrown Failure, whereas an error from the later step is returned
 * in the command's result.
 */
#include "comic/commands.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "formats/comic/comic.h"
#include "formats/comic/open.h"
#include "formats/comic/page_image.h"
#include "formats/loader.h"
#include "library/cover_cache.h"
#include "platform/clipboard.h"
#include "util/failure.h"
#include "util/safe_write.h"

namespace orvel::comic {

namespace {

// The page's bytes exactly as the archive or folder holds them.
std::string read_page_bytes(core::Core& core, const std::string& id, std::uint64_t page) {
    auto comic = formats::comic::open_comic(core, id);
    auto bytes = formats::read_comic_page(*comic, page);
    if (!bytes) throw Failure(bytes.error());
    return std::move(*bytes);
}

}  // namespace

app::CommandResult comic_set_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::uint64_t page = args.u64("page");
    const std::string bytes = read_page_bytes(core, id, page);
    auto written = library::write_book_cover(core, id, bytes);
    if (!written) return std::unexpected(written.error());
    // Sent only once the cover is written, so a failed write announces no change.
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult comic_copy_page(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::uint64_t page = args.u64("page");
    auto picture = formats::comic::decode_page_rgba(read_page_bytes(core, id, page));
    if (!picture) return std::unexpected(picture.error());
    auto copied = platform::copy_picture_to_clipboard({picture->width, picture->height, picture->rgba, picture->png});
    if (!copied) return std::unexpected(copied.error());
    return nullptr;
}

app::CommandResult comic_save_page(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::uint64_t page = args.u64("page");
    const std::string path = args.text("path");
    if (path.empty()) args.fail("path", "empty path");
    const std::string bytes = read_page_bytes(core, id, page);
    // Through a temporary file and a rename: a failed save leaves an existing file as it was.
    auto written = util::write_file_replacing(path, bytes);
    if (!written) return std::unexpected(written.error());
    return nullptr;
}

}  // namespace orvel::comic
