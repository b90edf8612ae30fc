/*
 * Produces window icons as RGBA pixels by two separate routes. One decodes a PNG through libvips:
 * load_default_window_icon passes the embedded bytes to decode_icon_png, which starts the library
 * on first need, scales the image, brings it to four 8-bit bands and copies the pixels out. The
 * other, icon_from_bgra, converts a bitmap already in memory and calls back for a mask when the
 * bitmap carries no alpha. The library's start is the one piece of state these functions keep
 * between calls.
 */
#include "config/window_icon.h"

#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <vips/vips.h>

namespace orvel::config {

namespace {

const std::uint8_t k_icon_png[] = {
#include "config/icon/icon_png.inc"
};

// Linux reports no window-icon metric; 48 is the desktops' usual window-icon size.
constexpr int k_system_icon_width = 48;
constexpr int k_system_icon_height = 48;

// Drops the one reference the holder owns, so every early return in the decoder releases its
// current image.
struct VipsUnref {
    void operator()(VipsImage* p) const {
        if (p) g_object_unref(p);
    }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// call_once makes concurrent first callers wait for a single start. A failed start is remembered
// and not retried: later calls return the same false.
bool ensure_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = vips_init("orvel-reader") == 0; });
    return ok;
}

// The text is copied before the clear because the buffer belongs to libvips. It also accumulates,
// so without the clear a later failure would repeat this one's text.
IconError vips_failure(std::string_view what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return {k_e_fail, detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail)};
}

}  // namespace

std::uint32_t icon_side(int reported) { return reported <= 0 ? 32u : static_cast<std::uint32_t>(reported); }

std::expected<std::size_t, IconError> pixel_buffer_size(std::int32_t width, std::int32_t height) {
    // Multiplying in 128 bits keeps the product from wrapping before it is checked. 48 x 48 gives
    // 2304 pixels and 9216 bytes; a single negative side gives a negative product and the error.
    __int128 pixels = static_cast<__int128>(static_cast<std::int64_t>(width)) * static_cast<std::int64_t>(height);
    if (pixels < 0 || pixels >= (static_cast<__int128>(1) << 62) ||
        pixels * 4 > static_cast<__int128>(std::numeric_limits<std::size_t>::max()))
        return std::unexpected(IconError{k_e_invalidarg, "the image size overflows the size type"});
    return static_cast<std::size_t>(pixels) * 4;
}

bool has_alpha(std::span<const std::uint8_t> bgra) {
    for (std::size_t i = 3; i < bgra.size(); i += 4)
        if (bgra[i] != 0) return true;
    return false;
}

void alpha_from_mask(std::span<std::uint8_t> color, std::span<const std::uint8_t> mask) {
    // Whole pixels only: a 10-byte buffer counts as two. Colour pixels beyond a shorter mask keep
    // the alpha they had.
    std::size_t n = std::min(color.size() / 4, mask.size() / 4);
    for (std::size_t i = 0; i < n; ++i) color[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
}

void bgra_to_rgba(std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

std::expected<WindowIcon, IconError> icon_from_bgra(
    std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
    const std::function<std::expected<std::vector<std::uint8_t>, IconError>()>& read_mask) {
    // Alpha that is zero throughout is taken as absent; used as it stands, it would make the whole
    // icon invisible.
    if (!has_alpha(bgra)) {
        auto mask = read_mask();
        if (!mask) return std::unexpected(mask.error());
        alpha_from_mask(bgra, *mask);
    }
    bgra_to_rgba(bgra);
    return WindowIcon{std::move(bgra), width, height};
}

std::expected<WindowIcon, IconError> decode_icon_png(std::span<const std::uint8_t> png, std::uint32_t width,
                                                     std::uint32_t height) {
    // Must precede the casts below: a side of 2^31 does not fit the signed type and would turn
    // negative.
    if (width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(IconError{k_e_invalidarg, "the image size overflows the size type"});
    auto bytes = pixel_buffer_size(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    if (!bytes) return std::unexpected(bytes.error());
    // A zero side gives an empty icon without starting the library or looking at the PNG.
    if (width == 0 || height == 0) return WindowIcon{{}, width, height};
    if (!ensure_vips()) return std::unexpected(vips_failure("the image library did not start"));

    VipsImage* raw = nullptr;
    // "force" scales to exactly the asked size; the thumbnailer premultiplies alpha while it
    // scales, so the result keeps straight alpha.
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(png.data()), png.size(), &raw, static_cast<int>(width),
                              "height", static_cast<int>(height), "size", VIPS_SIZE_FORCE, nullptr) != 0)
        return std::unexpected(vips_failure("the icon does not decode"));
    // libvips computes pixels lazily, so the bytes behind png must stay valid until the write to
    // memory below.
    VipsPtr img(raw);
    // Done before the bands are counted: a greyscale image gains its three colour bands here, so
    // the next step can tell a missing alpha by a count of 3.
    if (vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB) {
        VipsImage* srgb = nullptr;
        if (vips_colourspace(img.get(), &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return std::unexpected(vips_failure("the icon has no usable colours"));
        // The new image holds its own reference to its source, so the old one can be released
        // before any pixels are computed.
        img.reset(srgb);
    }
    if (vips_image_get_bands(img.get()) == 3) {
        VipsImage* with_alpha = nullptr;
        if (vips_bandjoin_const1(img.get(), &with_alpha, 255.0, nullptr) != 0)
            return std::unexpected(vips_failure("the icon has no usable colours"));
        img.reset(with_alpha);
    }
    if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage* cast = nullptr;
        if (vips_cast_uchar(img.get(), &cast, nullptr) != 0)
            return std::unexpected(vips_failure("the icon has no usable colours"));
        img.reset(cast);
    }
    if (vips_image_get_bands(img.get()) != 4 || static_cast<std::uint32_t>(vips_image_get_width(img.get())) != width ||
        static_cast<std::uint32_t>(vips_image_get_height(img.get())) != height)
        return std::unexpected(IconError{k_e_fail, "the icon has an unexpected layout"});
    size_t size = 0;
    void* mem = vips_image_write_to_memory(img.get(), &size);
    if (!mem) return std::unexpected(vips_failure("the icon's pixels could not be read"));
    WindowIcon icon;
    // Copied into the vector because the buffer comes from GLib's allocator and has to go back
    // through g_free.
    icon.rgba.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    icon.width = width;
    icon.height = height;
    // Upholds WindowIcon's size rule against the count computed at the start.
    if (icon.rgba.size() != *bytes) return std::unexpected(IconError{k_e_fail, "the icon has an unexpected layout"});
    return icon;
}

std::span<const std::uint8_t> embedded_icon_png() { return k_icon_png; }

std::expected<WindowIcon, IconError> load_default_window_icon() {
    return decode_icon_png(embedded_icon_png(), icon_side(k_system_icon_width), icon_side(k_system_icon_height));
}

}  // namespace orvel::config
