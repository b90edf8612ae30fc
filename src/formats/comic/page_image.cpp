#include "formats/comic/page_image.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <vips/vips.h>

#include "util/vips_support.h"

#include "formats/loader.h"

namespace orvel::formats {

namespace {

using util::ensure_vips;
using util::ImageRef;
using util::vips_failure;

// The page's header read and its size checked; pixels are decoded later, on demand.
std::expected<VipsImage*, std::string> open_page(std::string_view bytes) {
    if (!ensure_vips()) return std::unexpected(vips_failure("the image library did not start"));
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) {
        vips_error_clear();
        return std::unexpected(std::string("The image format could not be determined"));
    }
    const int w = vips_image_get_width(image);
    const int h = vips_image_get_height(image);
    if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > comic::k_page_pixel_limit) {
        g_object_unref(image);
        return std::unexpected(fmt::format("picture too large ({}x{})", w, h));
    }
    return image;
}

std::expected<void, std::string> to_srgb8(ImageRef& image, int bands) {
    if (!util::convert_to_srgb8(image, bands)) return std::unexpected(vips_failure("picture does not convert"));
    return {};
}

}  // namespace

std::string_view comic::sniff_picture_type(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    return "image/jpeg";
}

std::expected<PageImage, std::string> enlarge_comic_page(std::string page, std::uint32_t width) {
    auto opened = open_page(page);
    if (!opened) return std::unexpected(opened.error());
    ImageRef image(*opened);
    const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(image.image));
    const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(image.image));
    if (w >= width) {
        const std::string type(comic::sniff_picture_type(page));
        return PageImage{std::move(page), type, false};
    }
    const double exact = static_cast<double>(width) * static_cast<double>(h) / static_cast<double>(w);
    const std::uint64_t nh = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(exact)), 1,
                                                       std::numeric_limits<std::uint32_t>::max());
    // The enlarged picture is held in memory whole: the same bound as for decoding.
    if (nh > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        static_cast<std::uint64_t>(width) * nh > comic::k_page_pixel_limit)
        return std::unexpected(fmt::format("picture too large ({}x{})", width, nh));

    if (!util::resize_exact(image, static_cast<int>(width), static_cast<int>(nh), util::ResizeKernel::Lanczos3))
        return std::unexpected(vips_failure("picture does not resize"));
    if (auto r = to_srgb8(image, 3); !r) return std::unexpected(r.error());
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(image.image, &buf, &len, "Q", 92, "strip", TRUE, nullptr) != 0)
        return std::unexpected(vips_failure("picture does not encode"));
    std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    return PageImage{std::move(jpeg), "image/jpeg", true};
}

std::expected<comic::RgbaPicture, std::string> comic::decode_page_rgba(std::string_view bytes) {
    auto opened = open_page(bytes);
    if (!opened) return std::unexpected(opened.error());
    ImageRef image(*opened);
    if (auto r = to_srgb8(image, 4); !r) return std::unexpected(r.error());
    RgbaPicture out;
    out.width = vips_image_get_width(image.image);
    out.height = vips_image_get_height(image.image);
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(image.image, &size);
    if (!mem) return std::unexpected(vips_failure("picture does not decode"));
    out.rgba.assign(static_cast<const char*>(mem), size);
    g_free(mem);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_pngsave_buffer(image.image, &buf, &len, "compression", 1, nullptr) != 0)
        return std::unexpected(vips_failure("picture does not encode"));
    out.png.assign(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace orvel::formats
