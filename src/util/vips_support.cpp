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

}  // namespace orvel::util
