#pragma once
// Re-encoding one comic page as lossy WebP, kept only where it is smaller.
#include <atomic>
#include <string>

namespace orvel::comic {

// Decoded pictures beyond this many pixels are written unchanged rather than re-encoded.
inline constexpr unsigned long long k_webp_pixel_limit = 100'000'000ull;

struct ShrunkPage {
    std::string name;
    std::string bytes;
    bool cancelled = false;  // the encoder stopped because `cancel` was set
};

// The page as WebP under a ".webp" name when that is strictly smaller than `bytes`; otherwise
// (already WebP, not decodable, not encodable, not smaller) the page as it came. The encoder
// stops when either flag is set.
ShrunkPage shrink_page(std::string name, std::string bytes, const std::atomic<bool>* cancel = nullptr,
                       const std::atomic<bool>* stop = nullptr);

// "vol.2/001.jpg" → "vol.2/001.webp"; a name without an extension gets ".webp" appended.
std::string webp_page_name(const std::string& name);

}  // namespace orvel::comic
