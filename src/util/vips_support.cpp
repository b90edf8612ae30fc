#include "util/vips_support.h"

#include <mutex>

#include <fmt/format.h>
#include <vips/vips.h>

namespace orvel::util {

bool ensure_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = vips_init("orvel-reader") == 0;
        if (ok) vips_cache_set_max(0);
    });
    return ok;
}

std::string vips_failure(std::string_view what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (detail.empty()) return std::string(what);
    return fmt::format("{}: {}", what, detail);
}

ImageRef::~ImageRef() {
    if (image) g_object_unref(image);
}

void ImageRef::reset(VipsImage* next) {
    if (image) g_object_unref(image);
    image = next;
}

bool convert_to_srgb8(ImageRef& image, int bands) {
    VipsImage* out = nullptr;
    if (vips_colourspace(image.image, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return false;
    image.reset(out);
    if (vips_image_get_format(image.image) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(image.image, &out, nullptr) != 0) return false;
        image.reset(out);
    }
    const int have = vips_image_get_bands(image.image);
    if (have > bands) {
        if (vips_extract_band(image.image, &out, 0, "n", bands, nullptr) != 0) return false;
        image.reset(out);
    } else if (have < bands) {
        if (vips_bandjoin_const1(image.image, &out, 255.0, nullptr) != 0) return false;
        image.reset(out);
    }
    return true;
}

bool resize_exact(ImageRef& image, int width, int height, ResizeKernel kernel) {
    const int w = vips_image_get_width(image.image), h = vips_image_get_height(image.image);
    if (w == width && h == height) return true;
    VipsImage* out = nullptr;
    if (vips_resize(image.image, &out, static_cast<double>(width) / w, "vscale", static_cast<double>(height) / h, "kernel",
                    kernel == ResizeKernel::Linear ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_LANCZOS3, nullptr) != 0)
        return false;
    image.reset(out);
    if (vips_image_get_width(out) == width && vips_image_get_height(out) == height) return true;
    VipsImage* fixed = nullptr;
    if (vips_gravity(out, &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend", VIPS_EXTEND_COPY,
                     nullptr) != 0)
        return false;
    image.reset(fixed);
    return true;
}

}  // namespace orvel::util
