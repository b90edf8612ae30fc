/*
 * Finds the crop margins and reading panels of a comic page as fractions of its size. A page is
 * decoded, turned upright, shrunk to a small grey picture and divided into ink and background; the
 * ink is then cut recursively along empty gutters into a tree whose leaves, taken in reading
 * order, become the panels. Results are stored as JSON by book and page, and a stored row is used
 * only if its version matches and its text parses. Writer and parser must therefore agree on the
 * keys, and a change in the analysis needs a new version to retire old rows.
 */
#include "comic/analysis.h"
#include "comic/commands.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "app/args.h"
#include "core/core.h"
#include "formats/comic/comic.h"
#include "formats/comic/open.h"
#include "formats/comic/page_image.h"
#include "formats/loader.h"
#include "util/failure.h"
#include "util/vips_support.h"

namespace orvel::comic {

namespace {

using util::ImageRef;
using util::vips_failure;

// A half-open pixel rectangle [x0, x1) × [y0, y1) of the analysis picture.
struct Rect {
    std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The sides are unsigned, so x1 below x0 would wrap to a huge width; code that builds a Rect
    // must keep each start at or below its end.
    std::uint64_t width() const { return x1 - x0; }
    std::uint64_t height() const { return y1 - y0; }
    std::uint64_t area() const { return width() * height(); }
};

// One byte per pixel, row after row, 1 for ink and 0 for background, so that adding bytes counts
// ink. The counting ranges are half-open and are not checked against w and h.
struct Mask {
    std::vector<std::uint8_t> ink;
    std::uint64_t w = 0, h = 0;
    std::uint64_t row_count(std::uint64_t y, std::uint64_t x0, std::uint64_t x1) const {
        const std::uint8_t* row = ink.data() + y * w;
        std::uint64_t n = 0;
        for (std::uint64_t x = x0; x < x1; ++x) n += row[x];
        return n;
    }
    std::uint64_t column_count(std::uint64_t x, std::uint64_t y0, std::uint64_t y1) const {
        std::uint64_t n = 0;
        for (std::uint64_t y = y0; y < y1; ++y) n += ink[y * w + x];
        return n;
    }
};

// max(1, ⌈0.006 × extent⌉), the product taken in single precision.
std::uint64_t min_ink(std::uint64_t extent) {
    // An extent of 400 gives 2.4 and so 3, and 100 gives 0.6 and so 1. The floor of 1 keeps a
    // blank row from passing as inked when the extent is 0.
    const float v = std::ceil(0.006f * static_cast<float>(extent));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(v));
}

// Shrinks r to the rows and columns that hold enough ink, so that a lone dot near the edge does
// not widen the box. Rows are settled first and columns are counted only between them, though
// their threshold still comes from the full height of r. Gives nothing for an empty region or when
// no row or no column qualifies.
std::optional<Rect> find_content_box(const Mask& m, const Rect& r) {
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return std::nullopt;
    const std::uint64_t tr = min_ink(r.width());
    const std::uint64_t tc = min_ink(r.height());
    std::optional<std::uint64_t> top, bottom;
    for (std::uint64_t y = r.y0; y < r.y1; ++y)
        if (m.row_count(y, r.x0, r.x1) >= tr) {
            top = y;
            break;
        }
    if (!top) return std::nullopt;
    // Walks from r.y1 - 1 down to *top, which is known to qualify, so bottom is set when the loop
    // ends. Comparing before the decrement means the body never sees a wrapped counter, even with
    // *top at 0.
    for (std::uint64_t y = r.y1; y-- > *top;)
        if (m.row_count(y, r.x0, r.x1) >= tr) {
            bottom = y;
            break;
        }
    std::optional<std::uint64_t> left, right;
    for (std::uint64_t x = r.x0; x < r.x1; ++x)
        if (m.column_count(x, *top, *bottom + 1) >= tc) {
            left = x;
            break;
        }
    if (!left) return std::nullopt;
    for (std::uint64_t x = r.x1; x-- > *left;)
        if (m.column_count(x, *top, *bottom + 1) >= tc) {
            right = x;
            break;
        }
    // The last row and column found are inclusive; adding 1 makes the rectangle half-open.
    return Rect{*left, *top, *right + 1, *bottom + 1};
}

// Half-open offsets into the profile, not picture coordinates; the caller adds the origin of its
// box.
struct Band {
    std::uint64_t start, end;
};

// Runs of entries above `threshold`; a band ends only at `gap` entries in a row at or below it.
std::vector<Band> find_bands(const std::vector<std::uint64_t>& profile, std::uint64_t gap, std::uint64_t threshold) {
    std::vector<Band> out;
    bool in_band = false;
    std::uint64_t start = 0, last = 0, run = 0;
    // With a gap of 2 and a threshold of 1, the profile 5 0 5 0 0 5 gives [0, 3) and [5, 6): the
    // single low entry is bridged, the pair ends the band. The gap must be at least 1, as run is
    // raised before it is compared.
    for (std::uint64_t i = 0; i < profile.size(); ++i) {
        const bool ink = profile[i] > threshold;
        if (!in_band) {
            if (ink) {
                in_band = true;
                start = last = i;
                run = 0;
            }
        } else if (ink) {
            last = i;
            run = 0;
        } else if (++run == gap) {
            out.push_back({start, last + 1});
            in_band = false;
        }
    }
    // A band still open at the end stops after its last inked entry, so trailing low entries are
    // left out.
    if (in_band) out.push_back({start, last + 1});
    return out;
}

// Rows holds its children from top to bottom and Columns from left to right. This picture order
// does not depend on the reading direction, so one tree serves both.
struct PanelNode {
    enum class Kind { Leaf, Rows, Columns } kind = Kind::Leaf;
    Rect rect;
    std::vector<PanelNode> children;
};

// The narrowest gutter that separates panels, 1.2 % of the extent but at least 2 pixels: 1000
// gives 12, while 100 gives 1.2 and is raised to 2. Callers pass the whole picture's side, so
// nested cuts need as wide a gutter as the first one.
std::uint64_t round_gap(float extent) {
    return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::round(0.012f * extent)));
}

// The depth is bounded (eleven levels), so recursion stays shallow whatever the page holds.
PanelNode build_panel_tree(const Mask& m, const Rect& region, int depth) {
    // Trimming to the ink first makes the thresholds below depend on the content's size and not on
    // the blank space around it.
    const auto box = find_content_box(m, region);
    // A region with too little ink stays as an untrimmed leaf; if it is small, order_panels merges
    // it into a neighbour.
    if (!box) return {PanelNode::Kind::Leaf, region, {}};
    if (depth > 10) return {PanelNode::Kind::Leaf, *box, {}};
    const std::uint64_t g_rows = round_gap(static_cast<float>(m.h));
    const std::uint64_t g_cols = round_gap(static_cast<float>(m.w));

    std::vector<std::uint64_t> profile;
    profile.reserve(box->height());
    for (std::uint64_t y = box->y0; y < box->y1; ++y) profile.push_back(m.row_count(y, box->x0, box->x1));
    // Twice the minimum lets a gutter hold some stray ink: in a box 400 wide min_ink is 3, so a
    // row needs more than 6 inked pixels to belong to a band.
    auto bands = find_bands(profile, g_rows, 2 * min_ink(box->width()));
    // Rows are tried before columns, so a grid of two by two becomes two rows of two columns and
    // is read tier by tier. With one band or none there is no row cut, and columns are tried
    // instead.
    if (bands.size() > 1) {
        PanelNode node{PanelNode::Kind::Rows, *box, {}};
        for (const auto& b : bands)
            node.children.push_back(build_panel_tree(m, {box->x0, box->y0 + b.start, box->x1, box->y0 + b.end}, depth + 1));
        return node;
    }
    profile.clear();
    for (std::uint64_t x = box->x0; x < box->x1; ++x) profile.push_back(m.column_count(x, box->y0, box->y1));
    bands = find_bands(profile, g_cols, 2 * min_ink(box->height()));
    if (bands.size() >= 2) {
        PanelNode node{PanelNode::Kind::Columns, *box, {}};
        for (const auto& b : bands)
            node.children.push_back(build_panel_tree(m, {box->x0 + b.start, box->y0, box->x0 + b.end, box->y1}, depth + 1));
        return node;
    }
    return {PanelNode::Kind::Leaf, *box, {}};
}

// Only the order of columns follows the reading direction. A tree with the rows A B and C D gives
// A B C D from left to right and B A D C from right to left.
void collect_panel_leaves(const PanelNode& node, bool right_to_left, std::vector<Rect>& out) {
    if (node.kind == PanelNode::Kind::Leaf) {
        out.push_back(node.rect);
        return;
    }
    if (node.kind == PanelNode::Kind::Columns && right_to_left) {
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) collect_panel_leaves(*it, right_to_left, out);
    } else {
        for (const auto& c : node.children) collect_panel_leaves(c, right_to_left, out);
    }
}

// Answers each panel as x, y, width and height, in fractions of w and h and in reading order. The
// list is empty when fewer than two panels remain, which means the page has no split to step
// through.
std::vector<std::array<float, 4>> order_panels(const PanelNode& tree, const Rect& content, bool right_to_left,
                                               std::uint64_t w, std::uint64_t h) {
    std::vector<Rect> leaves;
    collect_panel_leaves(tree, right_to_left, leaves);
    const std::uint64_t area = content.area();
    const auto centre = [](const Rect& r) {
        return std::array<float, 2>{static_cast<float>(r.x0 + r.x1) / 2.0f, static_cast<float>(r.y0 + r.y1) / 2.0f};
    };
    // Specks under 2 % of the content join the panel nearest to them.
    for (;;) {
        // Whole-number arithmetic keeps the limit exact: with a content area of 10000, a leaf of
        // 199 is a speck and one of 200 is not. Each pass removes a leaf, so the loop ends.
        auto small = std::find_if(leaves.begin(), leaves.end(), [&](const Rect& r) { return r.area() * 100 < 2 * area; });
        if (small == leaves.end()) break;
        if (leaves.size() == 1) {
            leaves.clear();
            break;
        }
        const auto c = centre(*small);
        std::size_t best = leaves.size();
        float best_d = 0;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (leaves.begin() + static_cast<std::ptrdiff_t>(i) == small) continue;
            const auto o = centre(leaves[i]);
            const float d = std::hypot(o[0] - c[0], o[1] - c[1]);
            // A best equal to leaves.size() means that nothing has been measured yet. The strict
            // comparison gives a tie to the leaf that is read first.
            if (best == leaves.size() || d < best_d) {
                best = i;
                best_d = d;
            }
        }
        Rect& keep = leaves[best];
        // The neighbour grows to enclose the speck and keeps its place in the reading order. This
        // must come before the erase, which shifts elements that keep and small refer to.
        keep = {std::min(keep.x0, small->x0), std::min(keep.y0, small->y0), std::max(keep.x1, small->x1),
                std::max(keep.y1, small->y1)};
        leaves.erase(small);
    }
    std::vector<std::array<float, 4>> out;
    if (leaves.size() < 2) return out;
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    for (const auto& r : leaves)
        out.push_back({static_cast<float>(r.x0) / fw, static_cast<float>(r.y0) / fh, static_cast<float>(r.width()) / fw,
                       static_cast<float>(r.height()) / fh});
    return out;
}

// The shortest decimal that reads back as the same single-precision float.
std::string float_text(float f) {
    // JSON has no infinity or NaN. A null in a stored quad is refused by parse_quad, so such a row
    // counts as a miss.
    if (!std::isfinite(f)) return "null";
    return fmt::format("{}", f);
}

nlohmann::ordered_json float_value(float f) {
    if (!std::isfinite(f)) return nullptr;
    // Widening the float directly would show its binary error: 0.1f becomes 0.10000000149011612 as
    // a double. Going through the shortest text gives 0.1, as in the stored JSON.
    return std::stod(float_text(f));
}

nlohmann::ordered_json quad_json(const std::array<float, 4>& q) {
    auto a = nlohmann::ordered_json::array();
    for (float f : q) a.push_back(float_value(f));
    return a;
}

std::optional<std::array<float, 4>> parse_quad(const nlohmann::json& v) {
    if (!v.is_array() || v.size() != 4) return std::nullopt;
    std::array<float, 4> q{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!v[i].is_number()) return std::nullopt;
        q[i] = v[i].get<float>();
    }
    return q;
}

// One bad entry rejects the whole list, so a damaged row cannot pass with some of its panels
// missing.
std::optional<std::vector<std::array<float, 4>>> parse_quads(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::array<float, 4>> out;
    for (const auto& e : v) {
        auto q = parse_quad(e);
        if (!q) return std::nullopt;
        out.push_back(*q);
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(const nlohmann::json& v) {
    // False for negative numbers and for decimals such as 12.0, so the read below gets a whole
    // number that is not negative.
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// sRGB, 8 bits, three bands: alpha dropped, grey spread over the three.
std::expected<void, std::string> to_rgb8(ImageRef& image) {
    if (!util::convert_to_srgb8(image, 3)) return std::unexpected(vips_failure("picture does not convert"));
    return {};
}

}  // namespace

// Scales the longer side down to k_analysis_side and the other in proportion; smaller pictures
// keep their size. Were the limit 500, a page of 2000 by 3000 would become 333 by 500. The floor
// of 1 keeps a very thin strip from rounding to no pixels.
std::array<std::uint32_t, 2> analysis_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= k_analysis_side) return {width, height};
    const float s = static_cast<float>(k_analysis_side) / static_cast<float>(longer);
    const auto side = [&](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(v) * s)));
    };
    return {side(width), side(height)};
}

// Expects w times h grey bytes, row after row without padding. The page size is only passed
// through to the result, since crop and panels are fractions. A picture under 8 pixels on a side,
// or one without content, gives that size with no crop and no panels.
PageAnalysis analyze_luma(const std::uint8_t* luma, std::uint32_t w, std::uint32_t h, std::uint32_t page_width,
                          std::uint32_t page_height) {
    PageAnalysis out;
    out.width = page_width;
    out.height = page_height;
    if (w < 8 || h < 8) return out;

    // The background is the upper middle value of the border pixels (corners counted twice).
    std::vector<std::uint8_t> border;
    border.reserve(2 * (static_cast<std::size_t>(w) + h));
    for (std::uint32_t x = 0; x < w; ++x) {
        border.push_back(luma[x]);
        border.push_back(luma[static_cast<std::size_t>(h - 1) * w + x]);
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        border.push_back(luma[static_cast<std::size_t>(y) * w]);
        border.push_back(luma[static_cast<std::size_t>(y) * w + w - 1]);
    }
    // Puts just the wanted element in place, which is cheaper than a full sort; the border's order
    // is not needed again. For 8 by 8 there are 32 values and index 16 is taken.
    std::nth_element(border.begin(), border.begin() + (w + h), border.end());
    const int background = border[w + h];

    Mask m;
    m.w = w;
    m.h = h;
    m.ink.resize(static_cast<std::size_t>(w) * h);
    // The difference is taken as int so that it can be negative. Ink is whatever lies 49 levels or
    // more from the background on either side, so light drawing on a black page counts too.
    for (std::size_t i = 0; i < m.ink.size(); ++i) m.ink[i] = std::abs(static_cast<int>(luma[i]) - background) > 48 ? 1 : 0;

    const auto content = find_content_box(m, {0, 0, w, h});
    if (!content) return out;

    // Each margin stops one pixel short of the content to spare its blended edge: x0 = 5 gives a
    // left margin of 4, and x1 = 95 in a width of 100 gives a right margin of 4. Margins of a
    // single pixel become 0, and the comparisons keep the unsigned subtractions from wrapping.
    const std::uint64_t left = content->x0 >= 2 ? content->x0 - 1 : 0;
    const std::uint64_t top = content->y0 >= 2 ? content->y0 - 1 : 0;
    const std::uint64_t right = content->x1 + 1 < w ? w - content->x1 - 1 : 0;
    const std::uint64_t bottom = content->y1 + 1 < h ? h - content->y1 - 1 : 0;
    // The crop holds four margins, unlike a panel's origin and size. Margins of 0.1 on every side
    // keep 0.8 × 0.8 = 0.64 of the page and are cropped; 0.2 would keep only 0.36, under the
    // limit, and leave the crop unset.
    const float l = static_cast<float>(left) / static_cast<float>(w);
    const float t = static_cast<float>(top) / static_cast<float>(h);
    const float r = static_cast<float>(right) / static_cast<float>(w);
    const float b = static_cast<float>(bottom) / static_cast<float>(h);
    // Worth cropping only when some margin is more than a sliver and most of the page remains.
    if (std::max({l, t, r, b}) > 0.012f && (1 - l - r) * (1 - t - b) >= 0.45f) out.crop = std::array<float, 4>{l, t, r, b};

    const PanelNode tree = build_panel_tree(m, *content, 0);
    // Specks are merged separately for each direction, because ties and the order of merging
    // depend on the order of the leaves.
    out.panels_ltr = order_panels(tree, *content, false, w, h);
    out.panels_rtl = order_panels(tree, *content, true, w, h);
    return out;
}

// Decodes, turns, shrinks and greys a picture for analyze_luma, and answers failures as text.
// libvips reads the buffer on demand without copying it, so bytes must stay valid for the whole
// call.
std::expected<PageAnalysis, std::string> analyze_page_bytes(std::string_view bytes) {
    auto opened = util::open_image(bytes, util::ImageAccess::Random);
    if (!opened) return std::unexpected(opened.error());
    const ImageRef header = std::move(*opened);
    // A camera's or scanner's picture may be stored on its side with an EXIF orientation that
    // turns it upright: the viewer shows it turned, so it is measured turned.
    const bool quarter_turn = vips_image_get_orientation_swap(header.image);
    const int pw = quarter_turn ? header.height() : header.width();
    const int ph = quarter_turn ? header.width() : header.height();
    if (pw <= 0 || ph <= 0) return std::unexpected(std::string("the picture has no pixels"));
    // Both sides are widened first, as their product can exceed what an int holds.
    if (static_cast<std::uint64_t>(pw) * static_cast<std::uint64_t>(ph) > formats::comic::k_page_pixel_limit)
        return std::unexpected(fmt::format("picture too large ({}x{})", pw, ph));
    const auto [w, h] = analysis_size(static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph));

    // A JPEG is decoded at 1/2, 1/4 or 1/8 of its size when that still leaves at least the
    // analysis size: the decode then costs a fraction of the full picture's.
    ImageRef image;
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (loader && std::string_view(loader).find("Jpeg") != std::string_view::npos) {
        int shrink = 1;
        // For a page of 2000 by 3000 and a target of 333 by 500, 2 and 4 pass (500 by 750
        // remains), but 8 would leave 375 on the longer side, so 4 is used. Longer is compared
        // with longer and shorter with shorter, so a picture stored on its side gets the same
        // answer.
        while (shrink < 8 && static_cast<std::uint32_t>(std::max(pw, ph) / (shrink * 2)) >= std::max(w, h) &&
               static_cast<std::uint32_t>(std::min(pw, ph) / (shrink * 2)) >= std::min(w, h))
            shrink *= 2;
        if (shrink > 1) {
            VipsImage* small = nullptr;
            if (vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &small, "shrink", shrink, nullptr) != 0)
                return std::unexpected(vips_failure("picture does not decode"));
            image.reset(small);
        }
    }
    if (!image.image) {
        // Two ImageRefs are about to hold the same picture, so it needs a second reference.
        g_object_ref(header.image);
        image.reset(header.image);
    }
    // EXIF orientation 1 is upright; higher values need a turn or a mirror. This comes before the
    // resize because w and h were worked out from the upright size.
    if (vips_image_get_orientation(header.image) > 1) {
        VipsImage* upright = nullptr;
        if (vips_autorot(image.image, &upright, nullptr) != 0) return std::unexpected(vips_failure("picture does not decode"));
        image.reset(upright);
    }
    if (!util::resize_exact(image, static_cast<int>(w), static_cast<int>(h), util::ResizeKernel::Linear))
        return std::unexpected(vips_failure("picture does not resize"));
    if (auto r = to_rgb8(image); !r) return std::unexpected(r.error());
    std::size_t size = 0;
    // libvips computes pixels on demand, so a damaged picture may fail only here. The memory
    // belongs to the caller and must be released with g_free.
    void* mem = vips_image_write_to_memory(image.image, &size);
    if (!mem) return std::unexpected(vips_failure("picture does not decode"));
    std::unique_ptr<void, decltype(&g_free)> owned(mem, &g_free);
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    if (size < pixels * 3) return std::unexpected(std::string("picture does not decode"));
    const auto* rgb = static_cast<const std::uint8_t*>(mem);
    // The weights add up to 10000 and the added 5000 rounds to nearest, so white stays at 255 and
    // the result fits a byte. Pure green gives (7152 × 255 + 5000) / 10000 = 182.
    std::vector<std::uint8_t> luma(pixels);
    // Rec. 709 weights in fixed point.
    for (std::size_t i = 0; i < pixels; ++i)
        luma[i] = static_cast<std::uint8_t>((2126u * rgb[3 * i] + 7152u * rgb[3 * i + 1] + 722u * rgb[3 * i + 2] + 5000u) / 10000u);
    return analyze_luma(luma.data(), w, h, static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph));
}

std::string analysis_json(const PageAnalysis& a) {
    const auto quad = [](const std::array<float, 4>& q) {
        return fmt::format("[{},{},{},{}]", float_text(q[0]), float_text(q[1]), float_text(q[2]), float_text(q[3]));
    };
    const auto list = [&](const std::vector<std::array<float, 4>>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) s += ',';
            s += quad(v[i]);
        }
        return s + "]";
    };
    // Doubled braces are fmt's escape for a single one. A page of 800 by 1200 without crop or
    // panels gives {"width":800,"height":1200,"crop":null,"panelsLtr":[],"panelsRtl":[]}.
    return fmt::format(R"({{"width":{},"height":{},"crop":{},"panelsLtr":{},"panelsRtl":{}}})", a.width, a.height,
                       a.crop ? quad(*a.crop) : std::string("null"), list(a.panels_ltr), list(a.panels_rtl));
}

std::optional<PageAnalysis> parse_analysis_json(std::string_view text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // Presence is checked first because operator[] on a const object must not be given a missing
    // key.
    for (const char* key : {"width", "height", "crop", "panelsLtr", "panelsRtl"})
        if (!j.contains(key)) return std::nullopt;
    PageAnalysis a;
    const auto w = parse_u32(j["width"]);
    const auto h = parse_u32(j["height"]);
    if (!w || !h) return std::nullopt;
    a.width = *w;
    a.height = *h;
    if (!j["crop"].is_null()) {
        a.crop = parse_quad(j["crop"]);
        if (!a.crop) return std::nullopt;
    }
    auto ltr = parse_quads(j["panelsLtr"]);
    auto rtl = parse_quads(j["panelsRtl"]);
    if (!ltr || !rtl) return std::nullopt;
    a.panels_ltr = std::move(*ltr);
    a.panels_rtl = std::move(*rtl);
    return a;
}

// The slow decoding happens between the two with_db calls, not inside them. Two calls for the same
// page may therefore both analyse it, and INSERT OR REPLACE lets the later result stand; it also
// replaces rows of another version.
PageAnalysis analyze_comic_page(core::Core& core, const std::string& id, std::uint64_t page) {
    // Any trouble with the cached row counts as a miss: the page is analysed again.
    std::optional<PageAnalysis> cached = core.with_db([&](core::Database& db) -> std::optional<PageAnalysis> {
        try {
            auto st = db.prepare_cached("SELECT version, data FROM comic_analysis WHERE book_id = ?1 AND page = ?2");
            st->bind_all(std::string_view(id), static_cast<std::int64_t>(page));
            if (!st->step()) return std::nullopt;
            if (st->int64(0) != k_analysis_version) return std::nullopt;
            return parse_analysis_json(st->text(1));
        } catch (const Failure&) {
            return std::nullopt;
        }
    });
    if (cached) return *cached;

    auto comic = formats::comic::open_comic(core, id);
    auto bytes = formats::read_comic_page(*comic, page);
    // A failure is thrown before anything is stored, so the next call for this page tries again.
    if (!bytes) throw Failure(bytes.error());
    auto analysis = analyze_page_bytes(*bytes);
    if (!analysis) throw Failure(analysis.error());

    const std::string json = analysis_json(*analysis);
    core.with_db([&](core::Database& db) {
        db.prepare_cached("INSERT OR REPLACE INTO comic_analysis (book_id, page, version, data) VALUES (?1, ?2, ?3, ?4)")
            ->bind_all(std::string_view(id), static_cast<std::int64_t>(page), static_cast<std::int64_t>(k_analysis_version),
                       std::string_view(json))
            .run();
    });
    return *analysis;
}

// Answers with the same keys and number forms as the stored JSON. The crop is null when there is
// none, while both panel lists are present even when empty.
app::CommandResult comic_analyze(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::uint64_t page = args.u64("page");
    const PageAnalysis a = analyze_comic_page(core, id, page);
    nlohmann::ordered_json j;
    j["width"] = a.width;
    j["height"] = a.height;
    j["crop"] = a.crop ? quad_json(*a.crop) : nlohmann::ordered_json(nullptr);
    j["panelsLtr"] = nlohmann::ordered_json::array();
    for (const auto& q : a.panels_ltr) j["panelsLtr"].push_back(quad_json(q));
    j["panelsRtl"] = nlohmann::ordered_json::array();
    for (const auto& q : a.panels_rtl) j["panelsRtl"].push_back(quad_json(q));
    return j;
}

}  // namespace orvel::comic
