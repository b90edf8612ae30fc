/*
 * Keeps a thumbnail and a no-cover marker for a book id as two files in the covers folder. A new
 * picture is first made into a thumbnail, then written in place of the old one, and only then is
 * the marker dropped. The path builders put the id into the file name unchanged, so the id check
 * has to come before them.
 */
#include "library/cover_cache.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/core.h"
#include "library/cover_thumbnail.h"
#include "util/safe_write.h"

namespace orvel::library {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

bool is_cover_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        // Dots and slashes do not pass, so an id like "../x" cannot lead out of the covers folder.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path cover_cache_path(core::Core& core, std::string_view id) {
    return core.folders().covers / fmt::format("{}.jpg", id);
}

fs::path no_cover_marker_path(core::Core& core, std::string_view id) {
    return core.folders().covers / fmt::format("{}.none", id);
}

std::expected<void, std::string> write_book_cover(core::Core& core, std::string_view id, std::string_view bytes) {
    if (!is_cover_id(id)) return std::unexpected(std::string("book not found"));
    auto thumb = make_cover_thumbnail(bytes);
    if (!thumb) return std::unexpected(thumb.error());
    return store_cover_thumbnail(core, id, *thumb);
}

std::expected<void, std::string> store_cover_thumbnail(core::Core& core, std::string_view id, std::string_view jpeg) {
    // A lost thumbnail is made again from the book.
    auto written = util::write_file_replacing(cover_cache_path(core, id), jpeg, util::FileSync::Skip);
    if (!written) return written;
    // Reached only after a successful write; a failed one leaves the marker as it was.
    remove_quietly(no_cover_marker_path(core, id));
    return {};
}

void delete_cover_cache(core::Core& core, std::string_view id) {
    if (!is_cover_id(id)) return;
    remove_quietly(cover_cache_path(core, id));
    remove_quietly(no_cover_marker_path(core, id));
}

std::string file_mtime_tag(const fs::path& book_path) {
    const fs::path folder = book_path.parent_path();
    if (folder.empty()) return "-";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return "-";
    // The nanoseconds are not padded: 5 s and 40 ns give "5.40", so compare tags for equality
    // only.
    return fmt::format("{}.{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace orvel::library
