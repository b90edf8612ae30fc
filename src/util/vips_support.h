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

}  // namespace orvel::util
