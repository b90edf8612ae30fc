#include "speech/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvel::speech {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out(44 + std::size_t{data_size});
    std::uint8_t* h = out.data();
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, data_size + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, sample_rate);
    put_u32(h + 28, sample_rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
    std::uint8_t* p = h + 44;
    for (float s : samples) {
        // NaN compares false both ways and falls through the clamp as 0.
        const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : (s == s ? s : 0.0f));
        const long v = std::clamp(std::lround(c * 32767.0f), -32768L, 32767L);
        put_u16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
        p += 2;
    }
    return out;
}

}  // namespace orvel::speech
