#pragma once
// 16-bit PCM mono WAV images of synthesised speech.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvel::speech {

inline constexpr std::size_t k_wav_header = 44;

// A 44-byte header and one 16-bit sample per float: clamped to -1..1, scaled by 32767 and
// rounded half away from zero.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

// The same image written into `out`, which holds k_wav_header + 2 x samples bytes.
void write_wav(std::uint8_t* out, std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace orvel::speech
