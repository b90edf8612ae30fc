/*
 * Wraps libvips for reading, checking, converting, resizing and encoding pictures. Either opener
 * starts the library on demand and gives an ImageRef, whose size can be checked before the
 * conversion and resize steps replace the image it holds with the next one. Those steps mostly
 * build a lazy pipeline, so damaged pixel data may show only when image_pixels or an encoder runs
 * it. Failures leave their text in libvips' error buffer, where vips_failure collects and clears
 * it.
 */
#include "util/vips_support.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <vips/vips.h>

namespace orvel::util {

bool ensure_vips() {
    // Concurrent first callers wait for the one start-up. Its outcome is kept, so a failed start
    // is reported to later callers and not tried again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = vips_init("orvel-reader") == 0;
        if (ok) vips_cache_set_max(0);
    });
    return ok;
}

std::string vips_failure(std::string_view what) {
    // Copied before the clear, because the pointer leads into libvips' own buffer, which is shared
    // by the whole process.
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (detail.empty()) return std::string(what);
    return fmt::format("{}: {}", what, detail);
}

// The source is left null, so its destructor does not drop the reference that moved here.
ImageRef::ImageRef(ImageRef&& other) noexcept : image(std::exchange(other.image, nullptr)) {}

ImageRef& ImageRef::operator=(ImageRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.image, nullptr));
    return *this;
}

ImageRef::~ImageRef() {
    if (image) g_object_unref(image);
}

// Takes over the caller's reference to next without adding one, and drops the old one. An
// operation's output holds its own references to its inputs, so the previous step's image can be
// released here while the new one still reads from it.
void ImageRef::reset(VipsImage* next) {
    if (image) g_object_unref(image);
    image = next;
}

int ImageRef::width() const { return vips_image_get_width(image); }
int ImageRef::height() const { return vips_image_get_height(image); }

PictureKind sniff_picture(std::string_view b) {
    if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return PictureKind::Jpeg;
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return PictureKind::Png;
    // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length check keeps substr within
    // the text.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return PictureKind::Webp;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureKind::Gif;
    if (b.size() >= 14 && b.starts_with("BM")) return PictureKind::Bmp;
    return PictureKind::Unknown;
}

namespace {

VipsAccess vips_access(ImageAccess access) {
    return access == ImageAccess::Sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
}

}  // namespace

std::expected<ImageRef, std::string> open_image(std::string_view bytes, ImageAccess access) {
    if (!ensure_vips()) return std::unexpected(vips_failure("the image library did not start"));
    ImageRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", vips_access(access), nullptr));
    if (!image.image) {
        // The caller gets a fixed text here, so libvips' own is discarded and cannot turn up in a
        // later vips_failure.
        vips_error_clear();
        return std::unexpected(std::string("The image format could not be determined"));
    }
    return image;
}

std::expected<ImageRef, std::string> open_image_as(std::string_view bytes, PictureKind kind, ImageAccess access) {
    if (!ensure_vips()) return std::unexpected(vips_failure("the image library did not start"));
    void* data = const_cast<char*>(bytes.data());
    const std::size_t size = bytes.size();
    const VipsAccess a = vips_access(access);
    VipsImage* out = nullptr;
    // Starts as a failure, so Unknown, which has no loader, ends in the error return below.
    int rc = -1;
    switch (kind) {
        case PictureKind::Jpeg: rc = vips_jpegload_buffer(data, size, &out, "access", a, nullptr); break;
        case PictureKind::Png: rc = vips_pngload_buffer(data, size, &out, "access", a, nullptr); break;
        case PictureKind::Webp: rc = vips_webpload_buffer(data, size, &out, "access", a, nullptr); break;
        case PictureKind::Gif: rc = vips_gifload_buffer(data, size, &out, "access", a, nullptr); break;
        case PictureKind::Bmp: rc = vips_magickload_buffer(data, size, &out, "access", a, nullptr); break;
        case PictureKind::Unknown: break;
    }
    if (rc != 0 || !out) return std::unexpected(vips_failure("picture does not decode"));
    return ImageRef(out);
}

std::expected<void, std::string> check_pixel_count(const ImageRef& image, std::uint64_t limit) {
    const int w = image.width(), h = image.height();
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, more than an int holds. A picture
    // of exactly limit pixels passes.
    if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > limit)
        return std::unexpected(fmt::format("picture too large ({}x{})", w, h));
    return {};
}

// Each finished step replaces the held image, so after a failure image is still valid but may be
// partly converted.
bool convert_to_srgb8(ImageRef& image, int bands) {
    VipsImage* out = nullptr;
    if (vips_colourspace(image.image, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return false;
    image.reset(out);
    if (vips_image_get_format(image.image) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(image.image, &out, nullptr) != 0) return false;
        image.reset(out);
    }
    // Counted only after the colour conversion, which can change the number of bands, and after
    // the cast, so that 255 means opaque on the 8-bit scale. Surplus bands are cut from the end,
    // without blending alpha into the colours.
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
    const int w = image.width(), h = image.height();
    if (w == width && h == height) return true;
    VipsImage* out = nullptr;
    // The two axes scale separately, so the proportions may change: 1000x500 to 300x200 uses 0.3
    // and 0.4. The current sides are divisors and must not be zero, which check_pixel_count rules
    // out.
    if (vips_resize(image.image, &out, static_cast<double>(width) / w, "vscale", static_cast<double>(height) / h, "kernel",
                    kernel == ResizeKernel::Linear ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_LANCZOS3, nullptr) != 0)
        return false;
    // image owns out from here on; the raw pointer stays usable until the next reset.
    image.reset(out);
    if (vips_image_get_width(out) == width && vips_image_get_height(out) == height) return true;
    VipsImage* fixed = nullptr;
    // The picture stays in the top left corner, so a missing column or row is filled at the right
    // or bottom with a copy of the edge.
    if (vips_gravity(out, &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend", VIPS_EXTEND_COPY,
                     nullptr) != 0)
        return false;
    image.reset(fixed);
    return true;
}

namespace {

// Takes ownership of a buffer that libvips allocated through GLib, which is why it is released
// with g_free.
std::string take_glib_buffer(void* buf, std::size_t len) {
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

std::expected<std::string, std::string> image_pixels(const ImageRef& image) {
    std::size_t size = 0;
    // Runs the whole pipeline. The rows come without padding: 100x50 with three 8-bit bands gives
    // 15000 bytes.
    void* mem = vips_image_write_to_memory(image.image, &size);
    if (!mem) return std::unexpected(vips_failure("picture does not decode"));
    return take_glib_buffer(mem, size);
}

std::expected<std::string, std::string> encode_jpeg(const ImageRef& image, int quality) {
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(image.image, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0)
        return std::unexpected(vips_failure("picture does not encode"));
    return take_glib_buffer(buf, len);
}

std::expected<std::string, std::string> encode_png(const ImageRef& image, int compression) {
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_pngsave_buffer(image.image, &buf, &len, "compression", compression, nullptr) != 0)
        return std::unexpected(vips_failure("picture does not encode"));
    return take_glib_buffer(buf, len);
}

}  // namespace orvel::util
