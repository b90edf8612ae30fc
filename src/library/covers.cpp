/*
 * Handles the two ways a book gets a cover: a picture sent as a data URL goes straight into the
 * cover cache, while a file the user picks becomes a custom cover under the data folder. Setting
 * or clearing a custom cover changes that file first, then empties the cache for the id, and last
 * announces the library change, so that listeners do not find the old cached thumbnail.
 */
#include "library/covers.h"
#include "library/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/i18n.h"
#include "core/core.h"
#include "library/cover_cache.h"
#include "library/cover_thumbnail.h"
#include "platform/platform.h"
#include "util/base64.h"
#include "util/safe_write.h"

namespace orvel::library {

namespace fs = std::filesystem;

namespace {

const char* const k_unreadable = "cover.err.unreadable";

// The picture file the user chose, read whole: the system's error text when it cannot be
// read, the unreadable-cover text when it is no regular file or passes the cover limit.
std::expected<std::string, std::string> read_picked_picture(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
    // The type is tested before the file is opened, because opening a named pipe could block.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > k_cover_source_limit)
        return std::unexpected(app::translate(k_unreadable));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(platform::os_error_text(errno));
    // The file may have grown since it was measured; never read past the limit.
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    // Reaching the end early sets the stream's eof and fail bits but not bad, so a file that
    // shrank is no error here; gcount then cuts the buffer to what was really read.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::unexpected(platform::os_error_text(errno));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace

fs::path custom_cover_path(const fs::path& data_dir, std::string_view id) {
    return data_dir / "custom-covers" / fmt::format("{}.jpg", id);
}

bool has_custom_cover(core::Core& core, std::string_view id) {
    if (!is_cover_id(id)) return false;
    std::error_code ec;
    // With the error code passed, a missing or unreachable file answers false instead of throwing.
    return fs::is_regular_file(custom_cover_path(core.folders().data, id), ec);
}

void remove_custom_cover(core::Core& core, std::string_view id) {
    // This check guards only the custom file's path; delete_cover_cache checks the id itself.
    if (is_cover_id(id)) {
        std::error_code ignored;
        fs::remove(custom_cover_path(core.folders().data, id), ignored);
    }
    delete_cover_cache(core, id);
}

app::CommandResult save_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string data = args.text("dataBase64");
    auto bytes = util::decode_data_url(data);
    if (!bytes) return std::unexpected(bytes.error());
    // The id is checked in there, after the data has been decoded. Only the cache is written: a
    // custom cover stays and no change event is sent.
    auto written = write_book_cover(core, id, *bytes);
    if (!written) return std::unexpected(written.error());
    return nullptr;
}

app::CommandResult set_custom_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string path = args.text("path");
    if (!is_cover_id(id)) return std::unexpected(std::string("book not found"));

    auto bytes = read_picked_picture(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto thumb = make_cover_thumbnail(*bytes);
    // The maker's own error is replaced by the translated text for an unreadable cover.
    if (!thumb) return std::unexpected(app::translate(k_unreadable));

    const fs::path target = custom_cover_path(core.folders().data, id);
    std::error_code ec;
    // A folder that already exists is no error.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    // The user's own pick: unlike the cache, it cannot be made again.
    auto written = util::write_file_replacing(target, *thumb);
    if (!written) return std::unexpected(written.error());
    // Done only once the new file is in place, so a failed write leaves both the old cover and its
    // cache.
    delete_cover_cache(core, id);
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult clear_custom_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    if (!is_cover_id(id)) return std::unexpected(std::string("book not found"));
    std::error_code ec;
    fs::remove(custom_cover_path(core.folders().data, id), ec);
    // Clearing a cover that was never set counts as success, and the cache is still emptied.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(platform::os_error_text(ec));
    delete_cover_cache(core, id);
    app::emit_library_changed();
    return nullptr;
}

}  // namespace orvel::library
