#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::library {

// Cover thumbnails: JPEG at quality 80, 8-bit RGB, at most this wide.
inline constexpr int k_cover_width = 360;
// Pictures beyond this are refused before they are read or decoded.
inline constexpr std::uint64_t k_cover_source_limit = 41'943'040;
// Decoded pictures beyond this many pixels are refused from their header alone.
inline constexpr std::uint64_t k_cover_pixel_limit = 100'000'000;

// Ids usable as cover file names: 1 to 64 ASCII letters, digits, "-" and "_".
bool is_cover_id(std::string_view id);

// A JPEG, PNG, WebP, GIF or BMP picture (recognised by its content) as a cover thumbnail.
std::expected<std::string, std::string> make_cover_thumbnail(std::string_view bytes);
// The same, taking the buffer over; the error is dropped.
std::optional<std::string> make_cover_thumbnail_from(std::string bytes);

// Writes the cached thumbnail {id}.jpg and drops the no-cover marker.
std::expected<void, std::string> write_book_cover(core::Core& core, std::string_view id, std::string_view bytes);
// The same for a thumbnail already made; the id is not checked here.
std::expected<void, std::string> store_cover_thumbnail(core::Core& core, std::string_view id, std::string_view jpeg);

// The cached thumbnail {id}.jpg and the no-cover marker {id}.none in the covers folder.
std::filesystem::path cover_cache_path(core::Core& core, std::string_view id);
std::filesystem::path no_cover_marker_path(core::Core& core, std::string_view id);

// Replaces a file through a temporary file and a rename; the system's error text on failure.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// {data}/custom-covers/{id}.jpg; the id is not checked here.
std::filesystem::path custom_cover_path(const std::filesystem::path& data_dir, std::string_view id);
bool has_custom_cover(core::Core& core, std::string_view id);
// Deletes the custom cover and the cache, ignoring every error.
void remove_custom_cover(core::Core& core, std::string_view id);
// Deletes {id}.jpg and {id}.none in the covers folder, ignoring every error.
void delete_cover_cache(core::Core& core, std::string_view id);

// The modification time of the book's folder as "seconds.nanoseconds", or "-".
std::string file_mtime_tag(const std::filesystem::path& book_path);

}  // namespace orvel::library
