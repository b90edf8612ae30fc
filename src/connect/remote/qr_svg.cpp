/*
 * Turns text into a QR code drawn as a standalone SVG document. The text is encoded by
 * libqrencode, its module bytes are reduced to one flag each, and the drawing step turns every
 * dark flag into a square of a single path on a white background. The drawing step needs only the
 * side length and the flags, row by row, so it works without the encoder.
 */
#include "connect/remote/qr_svg.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace orvel::connect::remote {

namespace {

constexpr int k_quiet_zone = 4;
constexpr int k_min_side_px = 232;

}  // namespace

std::string qr_svg_document(int n, std::span<const bool> dark) {
    const int w = n + 2 * k_quiet_zone;
    // Rounds up to whole pixels per module, so the side is at least 232: 21 modules give w = 29, s
    // = 8 and side 232; 25 give w = 33, s = 8 and side 264.
    const int s = std::max(1, (k_min_side_px + w - 1) / w);
    const int side = w * s;
    std::string out = fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?>"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
        "<path fill=\"#111111\" d=\"",
        side);
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            const std::size_t i = static_cast<std::size_t>(row) * n + col;
            // Modules beyond the end of a short span are left light.
            if (i >= dark.size() || !dark[i]) continue;
            const int x = (col + k_quiet_zone) * s;
            const int y = (row + k_quiet_zone) * s;
            fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", x, y, s, s, x, y);
        }
    out += "\"/></svg>";
    return out;
}

std::expected<std::string, std::string> qr_svg(std::string_view text) {
    const std::string data(text);
    // Cleared first, so that the error text below does not come from an earlier call.
    errno = 0;
    // Version 0 lets the library pick the smallest size that fits, and the last argument keeps
    // upper and lower case distinct.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                         &QRcode_free);
    if (!code) return std::unexpected(errno == ERANGE ? std::string("data too long for a QR code") : std::string(std::strerror(errno)));
    const int n = code->width;
    const std::size_t count = static_cast<std::size_t>(n) * n;
    // The encoder marks a dark module in the lowest bit.
    std::unique_ptr<bool[]> dark(new bool[count]);
    for (std::size_t i = 0; i < count; ++i) dark[i] = (code->data[i] & 1) != 0;
    return qr_svg_document(n, std::span<const bool>(dark.get(), count));
}

}  // namespace orvel::connect::remote
