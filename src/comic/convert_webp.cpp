/*
 * Turns one comic page into a lossy WebP where that saves bytes, and hands the input back
 * otherwise. The format is sniffed and the header opened for the picture's size; that size is
 * charged to a pixel budget before the pixels are decoded and encoded. A step that cannot go on
 * returns the original name and bytes, so an unusual or damaged picture does not fail the
 * conversion. Calls may run on several threads at once, and the budget is the state they share.
 */
#include "comic/convert_webp.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <vips/vips.h>
#include <webp/encode.h>

#include "util/vips_support.h"

namespace orvel::comic {

namespace {

// The formats a page is re-encoded from; WebP stays, and so does anything else (AVIF, TIFF,
// damaged bytes).
bool is_reencoded(std::string_view bytes) {
    const util::PictureKind kind = util::sniff_picture(bytes);
    return kind != util::PictureKind::Webp && kind != util::PictureKind::Unknown;
}

struct Pixels {
    int width = 0;
    int height = 0;
    bool alpha = false;
    std::string rows;  // width × 3 or width × 4 bytes per row
};

// Widened before multiplying, as the product can pass an int: 50000 × 50000 is 2.5 billion.
unsigned long long pixel_count(const util::ImageRef& image) {
    return static_cast<unsigned long long>(image.width()) * static_cast<unsigned long long>(image.height());
}

// The page with only its header read; its pixels are decoded later.
std::optional<util::ImageRef> open_header(std::string_view bytes) {
    auto image = util::open_image(bytes, util::ImageAccess::Sequential);
    // Turned away on the header's dimensions alone, so a small file that unpacks to a huge picture
    // is never decoded.
    if (!image || !util::check_pixel_count(*image, k_webp_pixel_limit)) return std::nullopt;
    return std::move(*image);
}

std::optional<Pixels> decode(util::ImageRef image) {
    const int w = image.width();
    const int h = image.height();
    const bool alpha = vips_image_hasalpha(image.image) != 0;
    const int bands = alpha ? 4 : 3;
    if (!util::convert_to_srgb8(image, bands)) {
        // libvips collects error text in a shared buffer; the page is simply kept as it came, so
        // its message must not linger there.
        vips_error_clear();
        return std::nullopt;
    }
    auto rows = util::image_pixels(image);
    const std::size_t expected = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(bands);
    // The encoder walks the buffer by width × bands per row, so a shorter one would be read past
    // its end. A 1000 × 1500 page without alpha must give exactly 4,500,000 bytes.
    if (!rows || rows->size() != expected) return std::nullopt;
    return Pixels{w, h, alpha, std::move(*rows)};
}

// Two independent reasons to stop, the user's cancel and the job's own end; a null flag counts as
// not set.
struct StopFlags {
    const std::atomic<bool>* a = nullptr;
    const std::atomic<bool>* b = nullptr;
    bool set() const {
        return (a && a->load(std::memory_order_relaxed)) || (b && b->load(std::memory_order_relaxed));
    }
};

// libwebp calls this while it encodes; returning 0 aborts with VP8_ENC_ERROR_USER_ABORT, which
// encode() reports as cancelled.
int keep_going(int, const WebPPicture* picture) { return static_cast<const StopFlags*>(picture->user_data)->set() ? 0 : 1; }

// Decoded pixels of all pages at work at once stay below this (about 1.4 GB with the
// encoder's own copy); a page waits until it fits, or until it is the only one.
constexpr unsigned long long k_pixel_budget = 200'000'000ull;

// Holds a page's share of the budget for the object's lifetime; the constructor blocks until the
// share fits. With 150 million pixels in use, a page of 60 million waits while one of 50 million
// goes ahead.
class PixelBudget {
public:
    explicit PixelBudget(unsigned long long n) : n_(n) {
        std::unique_lock lock(mu());
        cv().wait(lock, [&] { return used() == 0 || used() + n_ <= k_pixel_budget; });
        used() += n_;
    }
    ~PixelBudget() {
        std::lock_guard lock(mu());
        used() -= n_;
        // Waiters need different amounts, so all are woken: a single wake-up could go to a page
        // that still does not fit while a smaller one sleeps on.
        cv().notify_all();
    }
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static unsigned long long& used() {
        static unsigned long long u = 0;
        return u;
    }
    unsigned long long n_;
};

struct Encoded {
    std::string bytes;
    bool cancelled = false;
};

// Lossy at quality 85 from libwebp's default preset; nothing when the encoder refuses the
// picture (wider or taller than 16383 pixels, out of memory) or was cancelled.
std::optional<Encoded> encode(const Pixels& p, const StopFlags& stop) {
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f)) return std::nullopt;
    // Set after the preset, which fills the whole struct and would overwrite these fields.
    config.quality = 85.0f;
    config.alpha_compression = 1;
    config.lossless = 0;
    if (!WebPValidateConfig(&config)) return std::nullopt;
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return std::nullopt;
    // The import below then fills the ARGB buffer, and the conversion to YUV is left to the
    // encoder.
    pic.use_argb = 1;
    pic.width = p.width;
    pic.height = p.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    // The hook only reads through this pointer, and `stop` outlives the encoding, so casting away
    // const changes nothing.
    pic.user_data = const_cast<StopFlags*>(&stop);
    pic.progress_hook = keep_going;
    const auto* rows = reinterpret_cast<const std::uint8_t*>(p.rows.data());
    const int ok = p.alpha ? WebPPictureImportRGBA(&pic, rows, p.width * 4) : WebPPictureImportRGB(&pic, rows, p.width * 3);
    std::optional<Encoded> out;
    if (ok && WebPEncode(&config, &pic)) {
        out = Encoded{std::string(reinterpret_cast<const char*>(writer.mem), writer.size), false};
    } else if (pic.error_code == VP8_ENC_ERROR_USER_ABORT) {
        out = Encoded{{}, true};
    }
    // Reached after success, refusal and cancel alike. The encoded bytes were copied into `out`
    // because the writer's memory is released here.
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return out;
}

}  // namespace

std::string webp_page_name(const std::string& name) {
    const auto dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "vol.2/001" becomes "vol.2/001.webp", not
    // "vol.webp".
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return name + ".webp";
    return name.substr(0, dot) + ".webp";
}

ShrunkPage shrink_page(std::string name, std::string bytes, const std::atomic<bool>* cancel,
                       const std::atomic<bool>* stop) {
    if (!is_reencoded(bytes)) return {std::move(name), std::move(bytes)};
    const StopFlags flags{cancel, stop};
    std::optional<Encoded> encoded;
    {
        auto image = open_header(bytes);
        if (!image) return {std::move(name), std::move(bytes)};
        // Declared before `pixels`, so the pixels are freed before their share is given back; the
        // enclosing block ends both before the sizes are compared.
        PixelBudget budget(pixel_count(*image));
        auto pixels = decode(std::move(*image));
        if (!pixels) return {std::move(name), std::move(bytes)};
        encoded = encode(*pixels, flags);
    }
    // Marked as cancelled so that the job stops, instead of storing the page as if WebP had merely
    // been no smaller.
    if (encoded && encoded->cancelled) return {std::move(name), std::move(bytes), true};
    if (!encoded || encoded->bytes.size() >= bytes.size()) return {std::move(name), std::move(bytes)};
    return {webp_page_name(name), std::move(encoded->bytes)};
}

}  // namespace orvel::comic
