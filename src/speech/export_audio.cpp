/*
 * Prepares synthesized speech for export: it trims, levels and fades each segment, converts sample
 * rates, sizes the pauses and builds file names. ChapterAudio ties the steps together: the first
 * segment's rate opens the sink, later segments are converted to that rate, and each polished
 * segment is followed by its pause. The resampler object does the same conversion as
 * resample_linear on input that arrives in chunks, keeping only the samples that later output
 * still needs.
 */
#include "speech/export_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

constexpr double k_silence_rms = 0.0056234132;  // -45 dBFS
constexpr double k_target_rms = 0.1;            // -20 dBFS
constexpr double k_peak_ceiling = 0.8912509;    // -1 dBFS
constexpr double k_max_gain = 3.981072;         // +12 dB

// Stretches of silence go to the sink in pieces of this many samples, so that a long pause
// never needs a buffer of its own length.
constexpr std::uint64_t k_silence_piece = 65536;

// Ten milliseconds, 240 samples at 24 kHz. The floor of 1 keeps rates below 100 from giving a
// window of 0, with which the loops over windows would never advance.
std::size_t window_length(std::uint32_t rate) { return std::max<std::size_t>(1, rate / 100); }

// Whole samples of `ms` milliseconds, the product taken in single precision.
std::size_t ms_samples(std::uint32_t rate, float ms) {
    // The fraction is dropped: 25 ms at 22050 Hz is 551.25, so 551 samples.
    return static_cast<std::size_t>(std::trunc(static_cast<float>(rate) * ms / 1000.0f));
}

// Needs at least one sample, since an empty window would divide zero by zero.
double window_mean_square(std::span<const float> w) {
    double sum = 0;
    for (float s : w) sum += static_cast<double>(s) * s;
    return sum / static_cast<double>(w.size());
}

bool is_loud(double mean_square) { return std::sqrt(mean_square) > k_silence_rms; }

// The fraction of p past i0 weighs the two neighbours: p = 2.25 with i0 = 2 takes three quarters
// of a and one quarter of b.
float interpolate(float a, float b, double p, std::uint64_t i0) {
    return static_cast<float>(a + (b - a) * (p - static_cast<double>(static_cast<std::int64_t>(i0))));
}

// floor() of a position, which is never negative: truncation gives the same value, and the
// signed conversions are single instructions where the unsigned ones are not.
std::uint64_t position_floor(double p) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(p)); }
double position_of(double ratio, std::uint64_t i) { return ratio * static_cast<double>(static_cast<std::int64_t>(i)); }

// The ratio is input samples per output sample: 5 inputs give 10 outputs when going from 24 to 48
// kHz (ratio 0.5) and 2 when going from 48 to 24 kHz (ratio 2).
std::uint64_t output_count(std::uint64_t inputs, double ratio) {
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(inputs) / ratio));
}

}  // namespace

// Works in three passes: cut to the stretch between the first and last loud window plus a margin,
// apply one gain to all of it, then fade both ends. The fade comes last so that the ends stay at
// zero whatever the gain.
std::vector<float> polish_segment(std::span<const float> samples, std::uint32_t rate) {
    const std::size_t n = samples.size();
    const std::size_t window = window_length(rate);
    std::optional<std::size_t> first, last;
    for (std::size_t w = 0; w * window < n; ++w) {
        if (!is_loud(window_mean_square(samples.subspan(w * window, std::min(window, n - w * window))))) continue;
        if (!first) first = w;
        last = w;
    }
    // A segment that is empty or silent throughout gives no samples; add_segment still writes its
    // pause.
    if (!first) return {};
    const std::size_t margin = ms_samples(rate, 25.0f);
    // The comparison keeps the unsigned subtraction from wrapping. At 24 kHz the margin is 600
    // samples: a first loud window 10 starts at 2400 and the cut at 1800, while window 2 starts at
    // 480 and the cut at 0.
    const std::size_t begin = *first * window > margin ? *first * window - margin : 0;
    const std::size_t end = std::min(n, (*last + 1) * window + margin);
    std::vector<float> out(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                           samples.begin() + static_cast<std::ptrdiff_t>(end));

    const std::size_t kept = out.size();
    double power = 0;
    std::size_t loud = 0;
    // Windows are counted afresh from the cut's start, so they can straddle the earlier ones. A
    // barely loud stretch may then split into two quiet halves, leaving loud at 0 and the level
    // unchanged.
    for (std::size_t at = 0; at < kept; at += window) {
        const double ms = window_mean_square(std::span<const float>(out).subspan(at, std::min(window, kept - at)));
        if (!is_loud(ms)) continue;
        // Quiet windows stay out of the average, so pauses inside a sentence do not push the gain
        // up.
        power += ms;
        ++loud;
    }
    if (loud > 0) {
        power /= static_cast<double>(loud);
        double peak = 0;
        for (float s : out) peak = std::max(peak, static_cast<double>(std::fabs(s)));
        if (power != 0 && peak > 0) {
            // The smallest limit wins. An rms of 0.05 asks for a gain of 2, but a peak of 0.6
            // allows only about 1.49, so 1.49 is used. Loud segments get a gain below 1.
            const double gain = std::min({k_target_rms / std::sqrt(power), k_peak_ceiling / peak, k_max_gain});
            for (float& s : out) s = static_cast<float>(s * gain);
        }
    }

    // At 24 kHz this is 144 samples. Limiting it to half the length keeps the two fades from
    // overlapping in a short segment.
    const std::size_t fade = std::min(kept / 2, ms_samples(rate, 6.0f));
    for (std::size_t i = 0; i < fade; ++i) {
        const float f = static_cast<float>(i) / static_cast<float>(fade);
        out[i] *= f;
        out[kept - 1 - i] *= f;
    }
    return out;
}

std::vector<float> resample_linear(std::span<const float> x, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (x.empty()) return {};
    if (from_rate == to_rate) return {x.begin(), x.end()};
    const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const std::uint64_t len = x.size();
    std::vector<float> out(output_count(len, ratio));
    float* o = out.data();
    std::uint64_t i = 0;
    // Positions before the last input sample have both neighbours; the rest repeat it.
    for (; i < out.size(); ++i) {
        const double p = position_of(ratio, i);
        const std::uint64_t i0 = position_floor(p);
        // Positions only grow, so once the right neighbour is missing it is missing for the rest.
        // Three inputs at ratio 0.5 give six outputs: positions 0 to 1.5 are handled here, 2 and
        // 2.5 below.
        if (i0 + 1 >= len) break;
        o[i] = interpolate(x[i0], x[i0 + 1], p, i0);
    }
    for (; i < out.size(); ++i) {
        const double p = position_of(ratio, i);
        const std::uint64_t i0 = position_floor(p);
        o[i] = interpolate(x[std::min(i0, len - 1)], x[len - 1], p, i0);
    }
    return out;
}

// Pushing the input in any split and then calling finish yields the same samples as one
// resample_linear call over the whole input. Skipping finish can lose the tail.
LinearResampler::LinearResampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : ratio_(static_cast<double>(from_rate) / static_cast<double>(to_rate)), copy_(from_rate == to_rate) {}

void LinearResampler::push(std::span<const float> in, std::vector<float>& out) {
    if (in.empty()) return;
    received_ += in.size();
    if (copy_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    held_.insert(held_.end(), in.begin(), in.end());
    emit_ready(out);
}

// The zeros go through push like other input, so the last spoken sample blends into the pause and
// the positions keep counting across it.
void LinearResampler::push_silence(std::uint64_t count, std::vector<float>& out) {
    static const std::vector<float> zeros(k_silence_piece, 0.0f);
    while (count > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(count, zeros.size());
        push(std::span<const float>(zeros).first(n), out);
        count -= n;
    }
}

// Emits every output sample whose two neighbours have arrived and which the final length is
// sure to include, then forgets the input no later output needs.
void LinearResampler::emit_ready(std::vector<float>& out) {
    // More input can only raise the output count, so what is due for the input so far also belongs
    // to the final result.
    const std::uint64_t sure = output_count(received_, ratio_);
    if (next_out_ >= sure) return;
    const std::size_t start = out.size();
    out.resize(start + (sure - next_out_));
    float* o = out.data() + start;
    const float* h = held_.data();
    std::size_t made = 0;
    for (; next_out_ < sure; ++next_out_, ++made) {
        const double p = position_of(ratio_, next_out_);
        const std::uint64_t i0 = position_floor(p);
        // When raising the rate, the count can run ahead of the neighbours: after 3 inputs at
        // ratio 0.5 six outputs are due, but the fifth, at position 2, needs input 3 and waits.
        if (i0 + 1 >= received_) break;
        // held_ starts at input number held_from_, so absolute positions are shifted by it.
        o[made] = interpolate(h[i0 - held_from_], h[i0 + 1 - held_from_], p, i0);
    }
    out.resize(start + made);
    const std::uint64_t needed = position_floor(position_of(ratio_, next_out_));
    // At least the newest sample stays, because finish repeats it. After 4 inputs at ratio 2 the
    // next position is 4, past the end, and sample 3 is kept.
    const std::uint64_t keep_from = std::min(needed, received_ - 1);
    if (keep_from > held_from_) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(keep_from - held_from_));
        held_from_ = keep_from;
    }
}

// Emits the outputs that were waiting for a right neighbour, with the last input standing in for
// it. Copy mode holds nothing back.
void LinearResampler::finish(std::vector<float>& out) {
    if (copy_ || received_ == 0) return;
    const std::uint64_t total = output_count(received_, ratio_);
    const std::uint64_t last = received_ - 1;
    for (; next_out_ < total; ++next_out_) {
        const double p = position_of(ratio_, next_out_);
        const std::uint64_t i0 = position_floor(p);
        out.push_back(interpolate(held_[std::min(i0, last) - held_from_], held_[std::min(i0 + 1, last) - held_from_],
                                  p, i0));
    }
}

// With these ranges the scale over the speed stays between 0.4 / 2.5 = 0.16 and 2.0 / 0.5 = 4.
PauseSettings PauseSettings::of(float pause_scale, float speed) {
    return {std::clamp(pause_scale, 0.4f, 2.0f), std::clamp(speed, 0.5f, 2.5f)};
}

std::uint32_t segment_pause_ms(std::uint32_t pause_after_ms, bool ends_paragraph, const PauseSettings& pauses) {
    const std::uint32_t p = ends_paragraph ? std::max(pause_after_ms, k_paragraph_pause_ms) : pause_after_ms;
    const float ms = std::trunc(static_cast<float>(p) * pauses.multiplier / pauses.divisor);
    // Written as a negation so that NaN also ends as no pause.
    if (!(ms > 0.0f)) return 0;
    // 4294967296 is 2^32, one more than the result can hold; converting such a float would be
    // undefined.
    if (ms >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

std::vector<std::uint8_t> to_pcm16_bytes(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    std::uint8_t* p = out.data();
    for (float s : samples) {
        // NaN falls through the clamp as silence.
        const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : (s == s ? s : 0.0f));
        // Truncates toward zero, and full scale is 32767 on both sides: 0.5 becomes 16383, stored
        // low byte first as FF 3F.
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f));
        *p++ = static_cast<std::uint8_t>(v);
        *p++ = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

std::string export_file_name(std::string_view text) {
    // Cut after sanitizing, so the limit of 60 holds for the text that ends up in the name.
    return std::string(util::take_chars(util::sanitize_file_name(text), 60));
}

std::string chapter_file_name(std::string_view book_title, std::uint64_t chapter,
                              const std::optional<std::string>& chapter_title, std::string_view format) {
    std::string title_part;
    if (chapter_title && !chapter_title->empty()) title_part = " " + export_file_name(*chapter_title);
    // chapter counts from zero, and padding to three digits keeps names in order up to 999:
    // chapter 4 titled Dawn gives "Book - 005 Dawn.mp3" for format mp3.
    return fmt::format("{} - {:03}{}.{}", export_file_name(book_title), chapter + 1, title_part, format);
}

ChapterAudio::ChapterAudio(PauseSettings pauses, SinkFactory make_sink)
    : pauses_(pauses), make_sink_(std::move(make_sink)) {}

AudioStep ChapterAudio::add_segment(std::span<const float> samples, std::uint32_t rate, std::uint32_t pause_after_ms,
                                    bool ends_paragraph) {
    std::vector<float> converted;
    if (!sink_) {
        auto sink = make_sink_(rate);
        if (!sink) return std::unexpected(sink.error());
        // Stored only on success, so after a failed creation the next segment tries again.
        sink_ = *sink;
        rate_ = rate;
    } else if (rate != rate_) {
        converted = resample_linear(samples, rate, rate_);
        // samples now views converted, which is declared outside the branch so that it outlives
        // the write below.
        samples = converted;
    }
    // Polishing follows the conversion, so its windows and fades are measured at the sink's rate.
    if (auto r = sink_->write(polish_segment(samples, rate_)); !r) return r;
    const std::uint32_t ms = segment_pause_ms(pause_after_ms, ends_paragraph, pauses_);
    // Multiplied in 64 bits, as at 48 kHz a pause of 90 seconds would already overflow 32. At 24
    // kHz, 250 ms gives 6000 samples.
    return sink_->write_silence(std::uint64_t{rate_} * ms / 1000);
}

}  // namespace orvel::speech
