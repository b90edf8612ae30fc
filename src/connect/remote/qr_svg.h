#pragma once
// The phone address as a QR code, drawn as an SVG document.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvel::connect::remote {

// The SVG of a code n modules on a side, `dark` holding n * n flags in row-major order.
std::string qr_svg_document(int n, std::span<const bool> dark);

// Encodes the text's bytes (error correction M, the smallest version that holds them) and
// draws the code; the encoder's error text when it does not fit.
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace orvel::connect::remote
