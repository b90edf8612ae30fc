/*
 * Checks the bytes `encode_wav` produces: a 44-byte header followed by 16-bit mono samples. The
 * helpers read little-endian values back out of the buffer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "speech/wav.h"

using namespace orvel;

namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned first, because shifting it by 24 as an `int` could reach
    // the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t i) {
    // Sample `i` starts after the header, two bytes per sample: sample 3 is at byte 50.
    return static_cast<std::int16_t>(u16_at(b, 44 + 2 * i));
}

}  // namespace

TEST(EncodeWav, WritesTheCanonicalMonoPcmHeader) {
    const std::vector<float> samples(5, 0.0f);
    const auto wav = speech::encode_wav(samples, 22050);
    ASSERT_EQ(wav.size(), 44u + 10u);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    // The size field leaves out the first 8 bytes of the file: 54 - 8 = 46.
    EXPECT_EQ(u32_at(wav, 4), 10u + 36u);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1);
    EXPECT_EQ(u16_at(wav, 22), 1);
    EXPECT_EQ(u32_at(wav, 24), 22050u);
    // Bytes per second: 22050 samples of 2 bytes.
    EXPECT_EQ(u32_at(wav, 28), 44100u);
    EXPECT_EQ(u16_at(wav, 32), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32_at(wav, 40), 10u);

    const auto empty = speech::encode_wav({}, 24000);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(u32_at(empty, 40), 0u);
    EXPECT_EQ(u32_at(empty, 24), 24000u);
}

TEST(EncodeWav, ClampsScalesAndRoundsHalvesAwayFromZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The scale is 32767 on both sides, so -1 gives -32767. Half of it is 16383.5, which rounds to
    // 16384 or -16384; a quarter is 8191.75, giving 8192.
    const Case cases[] = {
        {1.0f, 32767}, {-1.0f, -32767}, {1.7f, 32767},  {-3.0f, -32767},
        {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0},      {0.25f, 8192},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    const auto wav = speech::encode_wav(in, 16000);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sample_at(wav, i), cases[i].out) << cases[i].in;
}
