#pragma once
// Decoding comic pages into pictures: the enlarged pages of the hq route and the clipboard form.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvel::formats::comic {

// Pages whose decoded picture would exceed this many pixels are refused from their header.
inline constexpr std::uint64_t k_page_pixel_limit = 100'000'000;

// A page decoded into 8-bit RGBA rows (opaque alpha for pictures without one), with the same
// picture encoded as PNG.
struct RgbaPicture {
    int width = 0;
    int height = 0;
    std::string rgba;
    std::string png;
};
std::expected<RgbaPicture, std::string> decode_page_rgba(std::string_view bytes);

// The content type of a picture by its first bytes: PNG, JPEG, GIF or WebP; "image/jpeg" for
// anything else.
std::string_view sniff_picture_type(std::string_view bytes);

}  // namespace orvel::formats::comic
