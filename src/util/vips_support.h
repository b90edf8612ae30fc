#pragma once
// What every user of libvips here needs: one start-up, its error text, and an owning reference.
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
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef();
    void reset(VipsImage* next);
};

// Converts to sRGB, 8 bits per band, with `bands` bands (3: alpha dropped; 4: opaque alpha
// added). False on failure, with libvips' error left for vips_failure.
bool convert_to_srgb8(ImageRef& image, int bands);

enum class ResizeKernel { Linear, Lanczos3 };

// Scales the image to exactly width x height: the scaler rounds its own output size, so the
// last row or column is settled by extending the edge. False on failure, with libvips' error
// left for vips_failure.
bool resize_exact(ImageRef& image, int width, int height, ResizeKernel kernel);

}  // namespace orvel::util
