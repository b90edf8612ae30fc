#pragma once
// The one image pipeline over libvips: start-up and error text, an owning reference, loading a
// picture's header from bytes, the size check, conversion, exact resizing and encoding.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

typedef struct _VipsImage VipsImage;

namespace orvel::util {

// Starts libvips once per process with its operation cache off: buffer loads are keyed by the
// buffer's address, so a cached operation could answer an earlier picture that lived there.
bool ensure_vips();

// `what`, followed by libvips' own error text when it left one (which is then cleared).
std::string vips_failure(std::string_view what);

// Holds one reference of a vips image.
struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : image(i) {}
    ImageRef(ImageRef&& other) noexcept;
    ImageRef& operator=(ImageRef&& other) noexcept;
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef();
    void reset(VipsImage* next);
    int width() const;
    int height() const;
};

// The picture formats recognised by their first bytes.
enum class PictureKind { Jpeg, Png, Webp, Gif, Bmp, Unknown };
PictureKind sniff_picture(std::string_view bytes);

// Sequential access decodes top to bottom once, in a band of rows: for a single pass.
enum class ImageAccess { Random, Sequential };

// The picture's header read from bytes, libvips choosing the loader by content; pixels are
// decoded on demand, so the bytes must outlive the image. Fails with "The image format could
// not be determined".
std::expected<ImageRef, std::string> open_image(std::string_view bytes, ImageAccess access);
// The same through the one loader of `kind` (BMP through ImageMagick); fails with "picture does
// not decode" and libvips' text.
std::expected<ImageRef, std::string> open_image_as(std::string_view bytes, PictureKind kind, ImageAccess access);

// Refuses, from the header alone, a picture without pixels or with more than `limit` of them:
// "picture too large ({w}x{h})".
std::expected<void, std::string> check_pixel_count(const ImageRef& image, std::uint64_t limit);

// Converts to sRGB, 8 bits per band, with `bands` bands (3: alpha dropped; 4: opaque alpha
// added). False on failure, with libvips' error left for vips_failure.
bool convert_to_srgb8(ImageRef& image, int bands);

enum class ResizeKernel { Linear, Lanczos3 };

// Scales the image to exactly width x height: the scaler rounds its own output size, so the
// last row or column is settled by extending the edge. False on failure, with libvips' error
// left for vips_failure.
bool resize_exact(ImageRef& image, int width, int height, ResizeKernel kernel);

// The decoded pixels, row after row; fails with "picture does not decode".
std::expected<std::string, std::string> image_pixels(const ImageRef& image);
// JPEG without metadata, and PNG; both fail with "picture does not encode".
std::expected<std::string, std::string> encode_jpeg(const ImageRef& image, int quality);
std::expected<std::string, std::string> encode_png(const ImageRef& image, int compression);

}  // namespace orvel::util
