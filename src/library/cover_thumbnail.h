#pragma once
// Cover thumbnails made of any picture the program accepts as a cover.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::library {

// Cover thumbnails: JPEG at quality 80, 8-bit RGB, at most this wide.
inline constexpr int k_cover_width = 360;
// Pictures beyond this are refused before they are read or decoded.
inline constexpr std::uint64_t k_cover_source_limit = 41'943'040;
// Decoded pictures beyond this many pixels are refused from their header alone.
inline constexpr std::uint64_t k_cover_pixel_limit = 100'000'000;

// A JPEG, PNG, WebP, GIF or BMP picture (recognised by its content) as a cover thumbnail.
std::expected<std::string, std::string> make_cover_thumbnail(std::string_view bytes);
// The same, taking the buffer over; the error is dropped.
std::optional<std::string> make_cover_thumbnail_from(std::string bytes);

}  // namespace orvel::library
