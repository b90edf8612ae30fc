/*
 * Converts bytes to padded Base64 and back. The encoder packs three bytes into 24 bits and writes
 * them as four 6-bit symbols. The decoder checks the whole text before it produces a byte: symbols
 * first, then length, padding and leftover bits, so a byte string has exactly one accepted
 * spelling. Data URLs lose their prefix and outer white space, then take the same path.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

#include "util/unicode.h"

namespace orvel::util {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks a byte outside the alphabet, "=" included.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto k_table = make_table();

std::string invalid_symbol(const char* what, unsigned char byte, std::size_t offset) {
    return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(k_alphabet[v >> 18]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
        out.push_back(k_alphabet[(v >> 6) & 63]);
        out.push_back(k_alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two symbols, the second ending in four zero bits: "M" becomes 19 and 16,
        // giving "TQ==".
        std::uint32_t v = at(i) << 16;
        out.push_back(k_alphabet[v >> 18]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(k_alphabet[v >> 18]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
        out.push_back(k_alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // The data part ends at the first "="; only padding may follow it.
    std::size_t data_len = text.find('=');
    if (data_len == std::string_view::npos) data_len = text.size();
    for (std::size_t i = 0; i < data_len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (k_table[c] < 0) return std::unexpected(invalid_symbol("Invalid symbol", c, i));
    }
    // Data after a "=" is reported here: "AB=C" fails on byte 67 at offset 3.
    for (std::size_t i = data_len; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '=') return std::unexpected(invalid_symbol("Invalid symbol", c, i));
    }
    // A lone last symbol holds 6 bits, too few for a byte, so no input encodes to it.
    std::size_t tail = data_len % 4;
    if (tail == 1) return std::unexpected(std::string("Invalid input length."));
    std::size_t pads = text.size() - data_len;
    // Two trailing symbols need two "=", three need one, and a full group none.
    std::size_t want_pads = tail == 0 ? 0 : 4 - tail;
    if (pads != want_pads) return std::unexpected(std::string("Invalid padding"));
    if (tail != 0) {
        unsigned char last = static_cast<unsigned char>(text[data_len - 1]);
        // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
        // leaving 2. "TR==" is refused because R is 17 and 17 & 15 is 1.
        int unused_mask = tail == 2 ? 0x0F : 0x03;
        if (k_table[last] & unused_mask) return std::unexpected(invalid_symbol("Invalid last symbol", last, data_len - 1));
    }
    std::string out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Old bits simply shift off the top of the accumulator; only the lowest `bits` bits still
        // wait for output.
        acc = (acc << 6) | static_cast<std::uint32_t>(k_table[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::expected<std::string, std::string> decode_data_url(std::string_view text) {
    // The alphabet has no comma, so valid bare Base64 is never cut.
    if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
    return base64_decode(trim_ws(text));
}

}  // namespace orvel::util
