/*
 * Turns the bytes of a comic page into a picture for two uses: a JPEG enlarged to a requested
 * width, or RGBA rows with a matching PNG. Both start with open_page, which refuses an oversized
 * picture before its pixels are decoded, and both convert to 8-bit sRGB before encoding. No state
 * is kept between calls.
 */
#include "formats/comic/page_image.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/vips_support.h"

#include "formats/loader.h"

namespace orvel::formats {

namespace {

using util::ImageRef;
using util::vips_failure;

// The page's header read and its size checked; pixels are decoded later, on demand.
std::expected<ImageRef, std::string> open_page(std::string_view bytes) {
    auto image = util::open_image(bytes, util::ImageAccess::Random);
    if (!image) return std::unexpected(image.error());
    if (auto size = util::check_pixel_count(*image, comic::k_page_pixel_limit); !size)
        return std::unexpected(size.error());
    return std::move(*image);
}

std::expected<void, std::string> to_srgb8(ImageRef& image, int bands) {
    if (!util::convert_to_srgb8(image, bands)) return std::unexpected(vips_failure("picture does not convert"));
    return {};
}

}  // namespace

std::string_view comic::sniff_picture_type(std::string_view b) {
    switch (util::sniff_picture(b)) {
        case util::PictureKind::Png: return "image/png";
        case util::PictureKind::Gif: return "image/gif";
        case util::PictureKind::Webp: return "image/webp";
        default: return "image/jpeg";
    }
}

// A page at least `width` wide comes back byte for byte with the flag false; a narrower one is
// scaled up and encoded again.
std::expected<PageImage, std::string> enlarge_comic_page(std::string page, std::uint32_t width) {
    auto opened = open_page(page);
    if (!opened) return std::unexpected(opened.error());
    ImageRef image = std::move(*opened);
    const std::uint64_t w = static_cast<std::uint64_t>(image.width());
    const std::uint64_t h = static_cast<std::uint64_t>(image.height());
    if (w >= width) {
        // Read before `page` is moved from in the next statement.
        const std::string type(comic::sniff_picture_type(page));
        return PageImage{std::move(page), type, false};
    }
    // Keeps the proportions: an 800x1200 page asked for at width 1600 gets the height 1600 * 1200
    // / 800 = 2400.
    const double exact = static_cast<double>(width) * static_cast<double>(h) / static_cast<double>(w);
    const std::uint64_t nh = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(exact)), 1,
                                                       std::numeric_limits<std::uint32_t>::max());
    // The enlarged picture is held in memory whole: the same bound as for decoding.
    if (nh > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        static_cast<std::uint64_t>(width) * nh > comic::k_page_pixel_limit)
        return std::unexpected(fmt::format("picture too large ({}x{})", width, nh));

    // The casts cannot overflow: `nh` was tested against the int range, and with `nh` at least 1
    // the pixel limit also bounds `width`.
    if (!util::resize_exact(image, static_cast<int>(width), static_cast<int>(nh), util::ResizeKernel::Lanczos3))
        return std::unexpected(vips_failure("picture does not resize"));
    // Three bands, since JPEG has no alpha channel; decode_page_rgba asks for four.
    if (auto r = to_srgb8(image, 3); !r) return std::unexpected(r.error());
    auto jpeg = util::encode_jpeg(image, 92);
    if (!jpeg) return std::unexpected(jpeg.error());
    return PageImage{std::move(*jpeg), "image/jpeg", true};
}

std::expected<comic::RgbaPicture, std::string> comic::decode_page_rgba(std::string_view bytes) {
    auto opened = open_page(bytes);
    if (!opened) return std::unexpected(opened.error());
    ImageRef image = std::move(*opened);
    if (auto r = to_srgb8(image, 4); !r) return std::unexpected(r.error());
    // The rows and the PNG below come from the same converted image, so they show the same pixels.
    auto rgba = util::image_pixels(image);
    if (!rgba) return std::unexpected(rgba.error());
    auto png = util::encode_png(image, 1);
    if (!png) return std::unexpected(png.error());
    return RgbaPicture{image.width(), image.height(), std::move(*rgba), std::move(*png)};
}

}  // namespace orvel::formats
