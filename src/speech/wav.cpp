/*
 * Builds a WAV image in memory: a fixed header, then the samples as 16-bit integers. Numbers are
 * stored byte by byte, lowest byte first, so the result is the same on any host. encode_wav sizes
 * the buffer and write_wav fills it.
 */
#include "speech/wav.h"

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

void write_wav(std::uint8_t* h, std::span<const float> samples, std::uint32_t sample_rate) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put_u32(h + 4, data_size + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, sample_rate);
    // Bytes per second: 24000 Hz at 2 bytes a sample gives 48000.
    put_u32(h + 28, sample_rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
    std::uint8_t* p = h + k_wav_header;
    const std::size_t n = samples.size();
    const float* in = samples.data();
    for (std::size_t i = 0; i < n; ++i) {
        // NaN compares false both ways and falls through the clamp as 0.
        const float s = in[i];
        const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : (s == s ? s : 0.0f));
        // Exact in double, so the halves are true halves; truncating |v| + 0.5 rounds them away from zero.
        const double v = static_cast<double>(c) * 32767.0;
        // For 0.5, v is 16383.5 and r is 16384; for -0.5, r is -16384. An input of -1 gives
        // -32767, so -32768 never occurs.
        const auto r = static_cast<std::int16_t>(v < 0 ? -static_cast<std::int32_t>(0.5 - v) : static_cast<std::int32_t>(v + 0.5));
        put_u16(p + 2 * i, static_cast<std::uint16_t>(r));
    }
}

std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    std::vector<std::uint8_t> out(k_wav_header + samples.size() * 2);
    write_wav(out.data(), samples, sample_rate);
    return out;
}

}  // namespace orvel::speech
