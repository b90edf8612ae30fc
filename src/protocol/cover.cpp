#include "protocol/cover.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/book.h"
#include "core/core.h"
#include "core/identity.h"
#include "formats/loaded_book.h"
#include "formats/loader.h"
#include "library/cover_cache.h"
#include "library/cover_thumbnail.h"
#include "library/covers.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/safe_write.h"
#include "util/unicode.h"
#include "util/zip.h"

namespace orvel::protocol {

namespace fs = std::filesystem;

namespace {

// Pictures of one folder considered at most (the listing stops once more are held).
constexpr std::size_t k_folder_picture_limit = 500;
// A marker is a line or two; anything longer is not one of ours.
constexpr std::size_t k_marker_limit = 4096;

std::string file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return fmt::format("{}:{}.{}", static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string lower_key(std::string_view file_name) { return util::to_lower_full(util::split_extension(file_name).first); }

// The bytes of the cover inside the book, when it has one that can be read.
std::optional<std::string> cover_inside(core::Core& core, const core::Book& book) {
    if (book.kind == "comic") {
        auto page = formats::read_first_comic_page(book.path, book.format);
        if (!page) return std::nullopt;
        return std::move(*page);
    }
    if (book.kind != "text" || !(book.format == "epub" || formats::is_convertible_format(book.format)))
        return std::nullopt;
    // Browsing covers must not push the books being read out of the cache.
    std::shared_ptr<const formats::LoadedBook> loaded = core.peek_cached_book(book.id);
    if (!loaded) {
        auto fresh = formats::load_book(core.folders(), formats::BookFile{book.id, book.path, book.format});
        if (!fresh) throw Failure(fresh.error());
        loaded = std::move(*fresh);
    }
    const formats::EpubBook* epub = loaded->epub();
    if (!epub || !epub->package.cover) return std::nullopt;
    std::lock_guard lock(epub->archive->mutex());
    auto bytes = util::read_zip_entry(*epub->archive, *epub->package.cover, library::k_cover_source_limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A picture lying beside the book file that is plainly its cover.
std::optional<fs::path> picture_beside(const core::Book& book) {
    const fs::path path(book.path);
    const std::string book_key = lower_key(util::file_name_text(path));
    struct Picture {
        std::string key;
        fs::path path;
    };
    std::vector<Picture> noted;
    std::error_code ec;
    fs::directory_iterator it(path.parent_path(), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = util::file_name_text(it->path());
        if (name.starts_with('.') || !core::is_image_name(name)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        noted.push_back({lower_key(name), it->path()});
        if (noted.size() > k_folder_picture_limit) break;
    }
    std::sort(noted.begin(), noted.end(), [](const Picture& a, const Picture& b) { return a.path < b.path; });
    const std::array<std::string_view, 6> preferred = {book_key, "cover", "folder", "front", "표지", "커버"};
    for (std::string_view want : preferred)
        for (const auto& p : noted)
            if (p.key == want) return p.path;
    if (book.kind == "text" && noted.size() == 1) return noted.front().path;
    return std::nullopt;
}

fs::path store(core::Core& core, std::string_view id, const std::string& jpeg) {
    auto written = library::store_cover_thumbnail(core, id, jpeg);
    if (!written) throw Failure(written.error());
    return library::cover_cache_path(core, id);
}

}  // namespace

std::string no_cover_stamp(const core::Book& book) {
    // A comic never takes a picture from its folder, so only the file itself matters to it,
    // and the reader that looked into it.
    if (book.kind == "comic")
        return fmt::format("comic-reader {} {}", formats::comic_reader_generation(), file_stamp(book.path));
    return library::file_mtime_tag(book.path) + " " + file_stamp(book.path);
}

std::optional<fs::path> load_cover(core::Core& core, std::string_view id) {
    if (!library::is_cover_id(id)) throw Failure("book not found");
    std::error_code ec;
    fs::path custom = library::custom_cover_path(core.folders().data, id);
    if (fs::is_regular_file(custom, ec)) return custom;
    fs::path cached = library::cover_cache_path(core, id);
    if (fs::exists(cached, ec)) return cached;

    const core::Book book = core::book_by_id(core, id);
    const fs::path marker = library::no_cover_marker_path(core, id);
    if (fs::exists(marker, ec)) {
        auto text = util::read_file_bounded(marker, k_marker_limit);
        if (text && !text->empty() && *text == no_cover_stamp(book)) return std::nullopt;
        fs::remove(marker, ec);
    }

    if (auto bytes = cover_inside(core, book))
        if (auto jpeg = library::make_cover_thumbnail_from(std::move(*bytes))) return store(core, id, *jpeg);

    if (book.kind != "comic") {
        if (auto picture = picture_beside(book)) {
            std::error_code size_ec;
            const auto size = fs::file_size(*picture, size_ec);
            if (!size_ec && size <= library::k_cover_source_limit)
                if (auto bytes = util::read_file_bounded(*picture, library::k_cover_source_limit))
                    if (auto jpeg = library::make_cover_thumbnail_from(std::move(*bytes)))
                        return store(core, id, *jpeg);
        }
    }

    // A PDF's cover is rendered by the viewer and saved later; until then every request looks again.
    if (book.kind != "pdf") (void)util::write_file_replacing(marker, no_cover_stamp(book), util::FileSync::Skip);
    return std::nullopt;
}

}  // namespace orvel::protocol
