#pragma once
// MP3 chapters with LAME: mono, 44.1 kHz, constant 96 kbit/s, fed one second of samples at a
// time, with the LAME tag (encoder delay and padding, so players can cut the exact length)
// written over the first frame at the end.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/export_file.h"

struct lame_global_struct;

namespace orvel::speech {

inline constexpr std::uint32_t k_mp3_rate = 44100;

class Mp3ChapterWriter : public ChapterFileWriter {
public:
    // Takes samples at `rate` and converts them to 44.1 kHz as they come.
    static std::expected<std::unique_ptr<Mp3ChapterWriter>, std::string> open(PartFile& file, std::uint32_t rate);
    ~Mp3ChapterWriter() override;
    AudioStep write(std::span<const float> samples) override;
    AudioStep write_silence(std::uint64_t count) override;
    AudioStep finish() override;

private:
    Mp3ChapterWriter(PartFile& file, std::uint32_t rate, lame_global_struct* lame);
    AudioStep encode_full_seconds();
    AudioStep encode(std::span<const float> chunk);
    AudioStep put(int encoded);
    PartFile& file_;
    LinearResampler resampler_;
    lame_global_struct* lame_;
    std::vector<float> pending_;  // 44.1 kHz samples not yet encoded
    std::vector<std::uint8_t> out_;
    std::vector<short> pcm_;
};

}  // namespace orvel::speech
