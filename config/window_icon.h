#pragma once
// The default window icon: the program's own icon as plain RGBA pixels at the system's size.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::config {

// Rows from the top, 4 bytes per pixel (red, green, blue, alpha), straight alpha;
// rgba.size() == width * height * 4.
struct WindowIcon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct IconError {
    std::uint32_t code = 0;  // an HRESULT-style code, 0 when the error has none
    std::string message;
};

inline constexpr std::uint32_t k_e_invalidarg = 0x80070057;
inline constexpr std::uint32_t k_e_fail = 0x80004005;
inline constexpr std::uint32_t k_e_not_supported = 0x80070032;

// The side the icon is made at: the system's value, or 32 when it reports 0 or less.
std::uint32_t icon_side(int reported);

// The byte count of a width x height buffer of 4-byte pixels; an error when the pixel count
// overflows or reaches 2^62.
std::expected<std::size_t, IconError> pixel_buffer_size(std::int32_t width, std::int32_t height);

// Whether any whole 4-byte pixel has a non-zero alpha byte.
bool has_alpha(std::span<const std::uint8_t> bgra);

// For an icon without alpha: alpha 255 where the mask pixel's first byte is 0 (black in the
// AND mask is opaque), 0 elsewhere; over the pixels both buffers have.
void alpha_from_mask(std::span<std::uint8_t> color, std::span<const std::uint8_t> mask);

// Blue, green, red, alpha -> red, green, blue, alpha, in place.
void bgra_to_rgba(std::span<std::uint8_t> pixels);

// The conversion of a colour bitmap read as BGRA into the icon: its own alpha when it has
// any, else the mask's (read only then), then the byte swap.
std::expected<WindowIcon, IconError> icon_from_bgra(
    std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
    const std::function<std::expected<std::vector<std::uint8_t>, IconError>()>& read_mask);

// Decodes a PNG into the icon at exactly width x height.
std::expected<WindowIcon, IconError> decode_icon_png(std::span<const std::uint8_t> png, std::uint32_t width,
                                                     std::uint32_t height);

// The program's icon as embedded in the executable (a PNG).
std::span<const std::uint8_t> embedded_icon_png();

// The embedded icon at the system's window-icon size.
std::expected<WindowIcon, IconError> load_default_window_icon();

}  // namespace orvel::config
