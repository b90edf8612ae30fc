#pragma once
// Export audio: synthesised segments made evenly loud and joined with their pauses into one
// chapter recording, which streams into a file writer as it grows, and the files' names.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::speech {

// Trims leading and trailing silence (keeping 25 ms around the speech), brings the loud 10 ms
// windows to -20 dBFS RMS (never past -1 dBFS peak, never raised more than +12 dB) and fades
// 6 ms in and out. Silence throughout gives nothing.
std::vector<float> polish_segment(std::span<const float> samples, std::uint32_t rate);

// Linear interpolation between neighbouring samples, no filtering; floor(n / (from / to))
// samples out.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// The same conversion fed in pieces: the samples that come out, piece by piece and then from
// finish(), are exactly those resample_linear gives for everything fed at once.
class LinearResampler {
public:
    LinearResampler(std::uint32_t from_rate, std::uint32_t to_rate);
    void push(std::span<const float> in, std::vector<float>& out);
    void push_silence(std::uint64_t count, std::vector<float>& out);
    void finish(std::vector<float>& out);

private:
    void emit_ready(std::vector<float>& out);
    double ratio_;
    bool copy_;
    std::uint64_t received_ = 0;   // input samples so far
    std::uint64_t next_out_ = 0;   // index of the next output sample
    std::uint64_t held_from_ = 0;  // input index of held_[0]
    std::vector<float> held_;      // the input the next outputs still need
};

// Pause settings of a job: multiplier = pauseScale in [0.4, 2.0], divisor = speed in [0.5, 2.5].
struct PauseSettings {
    float multiplier = 1.0f;
    float divisor = 1.0f;
    static PauseSettings of(float pause_scale, float speed);
};

inline constexpr std::uint32_t k_paragraph_pause_ms = 650;

// Milliseconds of silence after a segment: its own pause, at least 650 ms at a paragraph end,
// times the multiplier over the divisor.
std::uint32_t segment_pause_ms(std::uint32_t pause_after_ms, bool ends_paragraph, const PauseSettings& pauses);

// 16-bit little-endian PCM: clamped to -1..1, times 32767, truncated toward zero.
std::vector<std::uint8_t> to_pcm16_bytes(std::span<const float> samples);

// A safe file name of the text, at most 60 characters.
std::string export_file_name(std::string_view text);
// "{book} - {number:03}[ {title}].{format}" for chapter index `chapter`.
std::string chapter_file_name(std::string_view book_title, std::uint64_t chapter,
                              const std::optional<std::string>& chapter_title, std::string_view format);

using AudioStep = std::expected<void, std::string>;

// Receives a chapter's samples at the chapter's rate as they are made.
class ChapterSink {
public:
    virtual ~ChapterSink() = default;
    virtual AudioStep write(std::span<const float> samples) = 0;
    virtual AudioStep write_silence(std::uint64_t count) = 0;
};

// Made once per chapter, when the first segment tells the chapter's rate.
using SinkFactory = std::function<std::expected<ChapterSink*, std::string>(std::uint32_t rate)>;

// One chapter being assembled: each segment converted to the rate of the chapter's first one,
// polished and followed by its pause, then handed to the sink.
class ChapterAudio {
public:
    ChapterAudio(PauseSettings pauses, SinkFactory make_sink);
    AudioStep add_segment(std::span<const float> samples, std::uint32_t rate, std::uint32_t pause_after_ms,
                          bool ends_paragraph);
    // Whether any segment was added, silent ones included.
    bool has_segments() const { return sink_ != nullptr; }
    std::uint32_t rate() const { return rate_; }

private:
    PauseSettings pauses_;
    SinkFactory make_sink_;
    ChapterSink* sink_ = nullptr;
    std::uint32_t rate_ = 0;
};

}  // namespace orvel::speech
