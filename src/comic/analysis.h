#pragma once
// Content margins and panels of a comic page, found on a small grey copy of it and cached per
// book and page.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::comic {

// Positions are fractions of the page's width and height, so they hold at any display size.
struct PageAnalysis {
    std::uint32_t width = 0;   // the decoded page's own size
    std::uint32_t height = 0;
    std::optional<std::array<float, 4>> crop;          // [left, top, right, bottom] to cut away
    std::vector<std::array<float, 4>> panels_ltr;      // [x, y, w, h] in left-to-right reading order
    std::vector<std::array<float, 4>> panels_rtl;      // the same for right-to-left comics
    bool operator==(const PageAnalysis&) const = default;
};

// Raised whenever the algorithm changes, so that older cached rows are computed again.
inline constexpr int k_analysis_version = 1;
// The longer side of the picture the analysis measures on.
inline constexpr std::uint32_t k_analysis_side = 480;

// The analysis of an 8-bit grey picture of `w` × `h` pixels (row by row) standing for a page of
// `page_width` × `page_height` pixels.
PageAnalysis analyze_luma(const std::uint8_t* luma, std::uint32_t w, std::uint32_t h, std::uint32_t page_width,
                          std::uint32_t page_height);

// The size of the analysis picture for a page of the given size.
std::array<std::uint32_t, 2> analysis_size(std::uint32_t width, std::uint32_t height);

// Decodes a page file (JPEG, PNG, GIF, WebP, BMP) at no more than about twice the analysis size
// and analyses it; the error is the decoder's text.
std::expected<PageAnalysis, std::string> analyze_page_bytes(std::string_view bytes);

// The cached form: one compact JSON object, floats in their shortest exact form.
std::string analysis_json(const PageAnalysis& a);
std::optional<PageAnalysis> parse_analysis_json(std::string_view text);

// One page of a catalogued comic, from the cache or computed and stored. Throws Failure.
PageAnalysis analyze_comic_page(core::Core& core, const std::string& id, std::uint64_t page);

}  // namespace orvel::comic
