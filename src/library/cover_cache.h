#pragma once
// The covers folder: cached thumbnails {id}.jpg and no-cover markers {id}.none.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::library {

// Ids usable as cover file names: 1 to 64 ASCII letters, digits, "-" and "_".
bool is_cover_id(std::string_view id);

std::filesystem::path cover_cache_path(core::Core& core, std::string_view id);
std::filesystem::path no_cover_marker_path(core::Core& core, std::string_view id);

// Makes the picture's thumbnail, writes it as {id}.jpg and drops the no-cover marker.
std::expected<void, std::string> write_book_cover(core::Core& core, std::string_view id, std::string_view bytes);
// The same for a thumbnail already made; the id is not checked here.
std::expected<void, std::string> store_cover_thumbnail(core::Core& core, std::string_view id, std::string_view jpeg);

// Deletes {id}.jpg and {id}.none, ignoring every error.
void delete_cover_cache(core::Core& core, std::string_view id);

// The modification time of the book's folder as "seconds.nanoseconds", or "-".
std::string file_mtime_tag(const std::filesystem::path& book_path);

}  // namespace orvel::library
