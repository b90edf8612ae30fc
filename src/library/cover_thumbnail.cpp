/*
 * Turns the bytes of a picture into a small JPEG held in a string. The cheap refusals come first,
 * by byte size, format and pixel count, and only then is the picture narrowed, converted to RGB
 * and encoded.
 */
#include "library/cover_thumbnail.h"

#include <algorithm>
#include <cmath>

#include "util/vips_support.h"

namespace orvel::library {

std::expected<std::string, std::string> make_cover_thumbnail(std::string_view bytes) {
    if (bytes.size() > k_cover_source_limit) return std::unexpected(std::string("picture too large"));
    const util::PictureKind kind = util::sniff_picture(bytes);
    if (kind == util::PictureKind::Unknown) return std::unexpected(std::string("unsupported picture format"));
    // Only the header is read here; the pixels are decoded once, on the way to the encoder.
    auto image = util::open_image_as(bytes, kind, util::ImageAccess::Sequential);
    if (!image) return std::unexpected(image.error());
    if (auto size = util::check_pixel_count(*image, k_cover_pixel_limit); !size) return std::unexpected(size.error());

    const int w = image->width(), h = image->height();
    if (w > k_cover_width) {
        // The height keeps the proportions: 1000 x 1500 becomes 360 x 540. A 5000 x 3 strip would
        // round to height 0, hence the minimum of 1.
        const int nh = std::max(1, static_cast<int>(std::round(static_cast<double>(h) * k_cover_width / w)));
        if (!util::resize_exact(*image, k_cover_width, nh, util::ResizeKernel::Linear))
            return std::unexpected(util::vips_failure("picture does not resize"));
    }
    // The alpha channel goes without blending.
    if (!util::convert_to_srgb8(*image, 3)) return std::unexpected(util::vips_failure("picture does not convert"));
    return util::encode_jpeg(*image, 80);
}

std::optional<std::string> make_cover_thumbnail_from(std::string bytes) {
    auto thumb = make_cover_thumbnail(bytes);
    // The swap frees the source picture now, since the thumbnail is a string of its own.
    std::string().swap(bytes);
    if (!thumb) return std::nullopt;
    return std::move(*thumb);
}

}  // namespace orvel::library
