#pragma once
#include <expected>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet with "+" and "/").
namespace orvel::util {

// With "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the alphabet, "=" exactly where canonical encoding puts it, and the
// unused bits of the last character zero. Fails with "Invalid symbol {byte}, offset {n}.",
// "Invalid input length.", "Invalid last symbol {byte}, offset {n}." or "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);

// What the interface sends for a file it made: base64, bare or as a data URL (its prefix ends
// at the first comma), with white space at the ends. Fails as base64_decode does.
std::expected<std::string, std::string> decode_data_url(std::string_view text);

}  // namespace orvel::util
