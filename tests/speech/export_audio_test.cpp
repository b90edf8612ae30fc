/*
 * Tests the path from synthesized segments to a finished chapter file. Each segment is trimmed,
 * levelled and faded, brought to the chapter's sample rate and followed by a scaled pause; a sink
 * then writes it as WAV or MP3. Writers work on a partial file that takes its final name only on
 * commit, so an older export survives any failure before that. Most expectations are exact sample
 * counts, worked out from the rate and the limits of each step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "speech/export_audio.h"
#include "speech/export_file.h"
#include "speech/mp3_writer.h"
#include "speech/wav.h"
#include "speech/export_decode.h"
#include "support/test_support.h"
#include "util/partial_files.h"

namespace orvel::speech {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t k_rate = 24000;
constexpr std::size_t k_window = 240;  // 10 ms at 24 kHz

// Windows of 240 samples, each with one sample at `peak` and the rest at a level that makes
// the window's RMS exactly `rms`.
std::vector<float> windows_with(double rms, double peak, std::size_t windows) {
    // Solves peak^2 + 239 x rest^2 = 240 x rms^2 for rest. RMS 0.05 with peak 0.5 gives sqrt((0.6
    // - 0.25) / 239) = 0.0383. The peak must not exceed sqrt(240) x rms, or the root is of a
    // negative number.
    const double rest = std::sqrt((k_window * rms * rms - peak * peak) / (k_window - 1));
    std::vector<float> s(windows * k_window);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The sign flips every two samples, so the signal swings around zero and, unlike a sine,
        // has no zero samples to divide by in the gain test.
        const float sign = (i / 2) % 2 ? -1.0f : 1.0f;
        s[i] = sign * static_cast<float>(i % k_window == 0 ? peak : rest);
    }
    return s;
}

std::vector<float> constant(float v, std::size_t n) { return std::vector<float>(n, v); }

// The gain is the smallest of 0.1 / RMS, 0.8912509 / peak and 3.981072. Each of the first two
// cases makes a different limit the smallest one.
TEST(ExportPolish, LoudnessGain) {
    struct Case {
        const char* name;
        std::vector<float> in;
        double gain;
    };
    // Loud windows at RMS 0.05 with quiet ones (RMS 0.004, under -45 dBFS) between them: only
    // the loud ones set the gain, 0.1 / 0.05.
    std::vector<float> mixed = windows_with(0.05, 0.05, 10);
    // Windows 3 to 6 keep their signs but become quiet. If they counted, the RMS would be 0.0388
    // and the gain about 2.58 instead of 2.
    for (std::size_t i = 3 * k_window; i < 7 * k_window; ++i) mixed[i] = mixed[i] > 0 ? 0.004f : -0.004f;
    const Case cases[] = {
        {"the peak ceiling: min(2, 1.7825, 3.981072)", windows_with(0.05, 0.5, 10), 0.8912509 / 0.5},
        {"the gain cap: min(10, 17.825, 3.981072)", windows_with(0.01, 0.05, 10), 3.981072},
        {"quiet windows do not count", mixed, 2.0},
        {"loud speech is lowered", windows_with(0.4, 0.4, 10), 0.25},
    };
    for (const auto& c : cases) {
        const auto out = polish_segment(c.in, k_rate);
        ASSERT_EQ(out.size(), c.in.size()) << c.name;
        // These positions lie outside the 144-sample fades at both ends. In the mixed case 1201
        // falls in a quiet window, so the gain found from the loud windows must be applied there
        // too.
        for (std::size_t i : {std::size_t{300}, std::size_t{1201}, c.in.size() / 2 + 1, c.in.size() - 300})
            EXPECT_NEAR(out[i] / c.in[i], c.gain, 1e-4) << c.name << " at " << i;
    }
}

// 25 ms at 24 kHz is 600 samples. Loud window 50 covers samples 12000 to 12239, so 11400 to 12839
// are kept: 240 + 2 x 600 = 1440. At either end of the input the margin is cut to what exists.
TEST(ExportPolish, TrimKeeps25MillisecondsAroundTheSpeech) {
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::size_t> loud_windows;  // set to 0.1
        std::size_t kept;
    };
    const Case cases[] = {
        {"one loud window in the middle", 24000, {50}, k_window + 2 * 600},
        {"clipped at the start", 24000, {0}, k_window + 600},
        {"clipped at the end", 24000, {99}, k_window + 600},
        {"a short last window", 24100, {100}, 100 + 600},
        {"two loud windows keep what lies between", 24000, {10, 30}, 21 * k_window + 2 * 600},
        {"silence throughout", 24000, {}, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> in(c.length, 0.0f);
        // A length of 24100 leaves a last window of only 100 samples, so the end of the loop is
        // held to the length.
        for (std::size_t w : c.loud_windows)
            for (std::size_t i = w * k_window; i < std::min(c.length, (w + 1) * k_window); ++i) in[i] = 0.1f;
        EXPECT_EQ(polish_segment(in, k_rate).size(), c.kept) << c.name;
    }
    // -45 dBFS is the line: RMS 0.0057 is speech, 0.0055 is not.
    EXPECT_EQ(polish_segment(constant(0.0057f, 2400), k_rate).size(), 2400u);
    // The threshold is 10^(-45/20) = 0.005623, between the two levels. Audio wholly below it comes
    // back empty.
    EXPECT_TRUE(polish_segment(constant(0.0055f, 2400), k_rate).empty());
}

TEST(ExportPolish, FadesInAndOut) {
    struct Case {
        std::size_t n;
        std::size_t fade;
    };
    // 6 ms at 24 kHz is 144 samples; a short segment fades over half its length each way.
    for (const Case c : {Case{2400, 144}, Case{100, 50}, Case{101, 50}}) {
        const auto out = polish_segment(constant(0.1f, c.n), k_rate);  // RMS 0.1: gain 1
        ASSERT_EQ(out.size(), c.n);
        for (std::size_t i = 0; i < c.fade; ++i) {
            // The ramp starts at 0 and stops one step short of full level, so out[fade] is the
            // first untouched sample.
            const float f = static_cast<float>(i) / static_cast<float>(c.fade);
            EXPECT_FLOAT_EQ(out[i], 0.1f * f) << c.n << " " << i;
            EXPECT_FLOAT_EQ(out[c.n - 1 - i], 0.1f * f) << c.n << " " << i;
        }
        // With 100 samples the two fades of 50 meet and no sample stays at full level; with 101
        // the middle one does.
        if (c.n > 2 * c.fade) {
            EXPECT_FLOAT_EQ(out[c.fade], 0.1f) << c.n;
        }
    }
}

// The pause is multiplied by the scale and divided by the speed, each held within limits: 360 x
// 1.5 / 2.5 = 216. At a paragraph end the pause is first raised to at least 650 ms, so 480 becomes
// 650 and 800 stays. A result too large for 32 bits stops at the maximum instead of wrapping
// round.
TEST(ExportPauses, ScaledAndLengthenedAtParagraphEnds) {
    struct Case {
        std::uint32_t pause;
        bool paragraph_end;
        float scale, speed;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {360, false, 1.5f, 1.0f, 540},
        {360, false, 1.5f, 3.0f, 216},  // speed held at 2.5
        {480, true, 1.0f, 1.0f, 650},
        {800, true, 1.0f, 1.0f, 800},
        {480, false, 1.0f, 1.0f, 480},
        {1000, false, 0.1f, 1.0f, 400},  // scale held at 0.4
        {1000, false, 5.0f, 0.1f, 4000},
        {0, false, 1.0f, 1.0f, 0},
        {std::numeric_limits<std::uint32_t>::max(), false, 2.0f, 0.5f, std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(segment_pause_ms(c.pause, c.paragraph_end, PauseSettings::of(c.scale, c.speed)), c.ms)
            << c.pause << " " << c.scale << " " << c.speed;
}

TEST(ExportResample, LengthsAndValues) {
    struct Case {
        std::size_t n;
        std::uint32_t from, to;
        std::size_t out;
    };
    // One second at 24 kHz gives 44099 samples and not 44100, because the length is rounded down
    // from a double that falls just short.
    for (const Case c : {Case{24000, 24000, 44100, 44099}, Case{22050, 22050, 44100, 44100},
                         Case{44100, 44100, 22050, 22050}, Case{1000, 44100, 44100, 1000}, Case{0, 16000, 44100, 0}})
        EXPECT_EQ(resample_linear(constant(0.5f, c.n), c.from, c.to).size(), c.out) << c.n << " " << c.from;
    // Halfway points are interpolated; positions on the last sample repeat it.
    EXPECT_EQ(resample_linear(std::vector<float>{0.0f, 1.0f}, 1, 2), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
    // Going down in rate picks the samples at positions 0 and 2; nothing is averaged.
    EXPECT_EQ(resample_linear(std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f}, 2, 1), (std::vector<float>{0.0f, 2.0f}));
}

// However the input is cut up, the stream must equal the single call exactly, without tolerance.
// The resampler's position may therefore not depend on where the pieces end.
TEST(ExportResample, StreamingGivesTheSameSamplesAsOneCall) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> amp(-1.0f, 1.0f);
    std::uniform_int_distribution<std::size_t> piece(0, 5000);
    std::vector<float> input(120000);
    for (auto& s : input) s = amp(rng);
    std::fill(input.begin() + 50000, input.begin() + 60000, 0.0f);
    for (auto [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {24000, 44100}, {22050, 44100}, {16000, 44100}, {48000, 44100}, {8000, 44100}, {44100, 44100},
             {44100, 8000}}) {
        LinearResampler r(from, to);
        std::vector<float> streamed;
        for (std::size_t at = 0; at < input.size();) {
            if (at == 50000) {  // the zeros there go in as a pause
                r.push_silence(10000, streamed);
                at += 10000;
                continue;
            }
            // A piece may be empty, which must change nothing. Pieces stop at 50000, so the loop
            // lands exactly where the silence starts.
            const std::size_t n = std::min(piece(rng), (at < 50000 ? 50000 : input.size()) - at);
            r.push(std::span<const float>(input).subspan(at, n), streamed);
            at += n;
        }
        // Positions on the last sample repeat it, and only finish() tells the resampler which
        // sample is last.
        r.finish(streamed);
        EXPECT_EQ(streamed, resample_linear(input, from, to)) << from << " to " << to;
    }
}

// Chapters count from 0 but are numbered from 1, with at least three digits. An empty book name
// becomes "download", and an empty title is left out. Characters such as / : ? * turn into
// underscores, the reserved name "con" gets one in front, and a title of only dots falls back to
// "download".
TEST(ExportFiles, Names) {
    struct Case {
        std::string book;
        std::uint64_t chapter;
        std::optional<std::string> title;
        std::string format;
        std::string name;
    };
    const std::string long_title(100, 'x');
    const std::string hangul_title = [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "\uac00";
        return s;
    }();
    // Names are cut at 60 characters, not bytes: 60 of these syllables take 180 bytes in UTF-8.
    std::string hangul60;
    for (int i = 0; i < 60; ++i) hangul60 += "\uac00";
    const Case cases[] = {
        {"", 0, std::nullopt, "mp3", "download - 001.mp3"},
        {"Night Train", 11, "Departure", "wav", "Night Train - 012 Departure.wav"},
        {"Night Train", 11, "", "wav", "Night Train - 012.wav"},
        {"A/B: c?", 122, "x*y", "mp3", "A_B_ c_ - 123 x_y.mp3"},
        {"Atlas", 1233, std::nullopt, "mp3", "Atlas - 1234.mp3"},
        {"con", 0, "..", "wav", "_con - 001 download.wav"},
        {long_title, 0, hangul_title, "mp3", std::string(60, 'x') + " - 001 " + hangul60 + ".mp3"},
    };
    for (const auto& c : cases) EXPECT_EQ(chapter_file_name(c.book, c.chapter, c.title, c.format), c.name) << c.book;
}

// Input is held to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and so
// 16383. The lowest value is -32767, never -32768, and NaN becomes silence.
TEST(ExportFiles, Pcm16) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {{0.0f, 0},      {1.0f, 32767},     {-1.0f, -32767},  {2.0f, 32767},
                          {-3.0f, -32767}, {0.5f, 16383},    {-0.5f, -16383},  {0.99999f, 32766},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        const auto bytes = to_pcm16_bytes(std::vector<float>{c.in});
        ASSERT_EQ(bytes.size(), 2u);
        // The low byte comes first. The cast back to 16 bits restores the sign.
        EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | bytes[1] << 8), c.out) << c.in;
    }
}

// Records what the chapter hands on: a sample count per write, and pauses as negative counts.
class RecordingSink : public ChapterSink {
public:
    std::vector<long long> writes;
    std::vector<float> samples;
    AudioStep write(std::span<const float> s) override {
        writes.push_back(static_cast<long long>(s.size()));
        samples.insert(samples.end(), s.begin(), s.end());
        return {};
    }
    // A pause of 0 samples is recorded as 0, just like an empty write.
    AudioStep write_silence(std::uint64_t n) override {
        writes.push_back(-static_cast<long long>(n));
        return {};
    }
};

TEST(ExportChapterAudio, SegmentsTakeTheFirstRateAndTheirPauses) {
    RecordingSink sink;
    std::vector<std::uint32_t> opened;
    // Hands out a borrowed pointer, so the sink is declared before the chapter and outlives it.
    auto open = [&](std::uint32_t rate) -> std::expected<ChapterSink*, std::string> {
        opened.push_back(rate);
        return &sink;
    };
    ChapterAudio chapter(PauseSettings::of(1.5f, 1.0f), open);
    EXPECT_FALSE(chapter.has_segments());
    ASSERT_TRUE(chapter.add_segment(constant(0.1f, 4410), 44100, 360, false));
    // Polishing leaves nothing of this segment, which shows below as a write of 0 samples followed
    // by its pause.
    ASSERT_TRUE(chapter.add_segment(constant(0.0f, 1000), 22050, 480, true));   // silence keeps its pause
    ASSERT_TRUE(chapter.add_segment(constant(0.1f, 2205), 22050, 100, false));  // resampled to 4410
    EXPECT_TRUE(chapter.has_segments());
    // The sink is opened once, at the first segment's rate; later segments are converted to that
    // rate.
    EXPECT_EQ(opened, std::vector<std::uint32_t>{44100});
    EXPECT_EQ(chapter.rate(), 44100u);
    // 540 ms, 975 ms (650 x 1.5) and 150 ms at 44.1 kHz.
    EXPECT_EQ(sink.writes, (std::vector<long long>{4410, -23814, 0, -42997, 4410, -6615}));
}

TEST(ExportChapterAudio, AFailingSinkEndsTheChapter) {
    // The rate is known only with the first segment, so that is when the sink is opened and when a
    // failure to open it appears. add_segment passes the text on unchanged.
    ChapterAudio chapter(PauseSettings{}, [](std::uint32_t) -> std::expected<ChapterSink*, std::string> {
        return std::unexpected(std::string("No space left on device (os error 112)"));
    });
    auto r = chapter.add_segment(constant(0.1f, 100), 16000, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No space left on device (os error 112)");
}

TEST(ExportFiles, WavStreamsAndIsRenamedWhenComplete) {
    test::TempDir dir;
    const fs::path path = dir / "Book - 001.wav";
    const fs::path registry = dir / "registry";
    test::write_file(path, "an older export");
    std::vector<float> all;
    {
        auto part = PartFile::create(path, registry);
        ASSERT_TRUE(part) << part.error();
        // The writer works on the part file by reference, so it is declared later and goes away
        // first.
        auto wav = WavChapterWriter::open(**part, 22050);
        ASSERT_TRUE(wav);
        const auto tone = windows_with(0.2, 0.5, 3);
        ASSERT_TRUE((*wav)->write(tone));
        ASSERT_TRUE((*wav)->write_silence(70000));
        ASSERT_TRUE((*wav)->write(tone));
        // Builds the same audio in one piece. The finished file must equal encode_wav() of it,
        // header sizes included, although it was written in three steps.
        all = tone;
        all.resize(all.size() + 70000, 0.0f);
        all.insert(all.end(), tone.begin(), tone.end());
        EXPECT_TRUE(fs::exists(dir / "Book - 001.wav.part"));
        EXPECT_EQ(test::read_file(path), "an older export");
        EXPECT_EQ(test::file_names(registry).size(), 1u);
        // finish() completes the WAV and must come before commit(), which gives the file its final
        // name and clears its registry entry.
        ASSERT_TRUE((*wav)->finish());
        ASSERT_TRUE((*part)->commit());
    }
    const auto want = encode_wav(all, 22050);
    EXPECT_EQ(test::read_file(path), std::string(want.begin(), want.end()));
    EXPECT_EQ(test::file_names(dir.path()), (std::vector<std::string>{"Book - 001.wav", "registry"}));
    EXPECT_TRUE(test::file_names(registry).empty());
}

TEST(ExportFiles, AnUnfinishedFileLeavesNothingAndKeepsTheOldOne) {
    test::TempDir dir;
    const fs::path path = dir / "Book - 001.mp3";
    test::write_file(path, "an older export");
    {
        auto part = PartFile::create(path, dir / "registry");
        ASSERT_TRUE(part);
        auto mp3 = Mp3ChapterWriter::open(**part, 16000);
        ASSERT_TRUE(mp3);
        // Neither finish() nor commit() follows. Leaving the scope must then remove the partial
        // file and its registry entry.
        ASSERT_TRUE((*mp3)->write(constant(0.3f, 40000)));
    }
    EXPECT_EQ(test::file_names(dir.path()), (std::vector<std::string>{"Book - 001.mp3", "registry"}));
    EXPECT_EQ(test::read_file(path), "an older export");
    EXPECT_TRUE(test::file_names(dir / "registry").empty());

    // A program ended in the middle of a chapter leaves its partial file to the next start-up.
    {
        auto part = PartFile::create(dir / "Book - 002.wav", dir / "registry");
        ASSERT_TRUE(part);
        ASSERT_TRUE(WavChapterWriter::open(**part, 16000));
        EXPECT_TRUE(fs::exists(dir / "Book - 002.wav.part"));
        // The part file is still open as an object here, so its own cleanup hasn't run and the
        // registry alone leads to the file. That cleanup must later cope with the file being gone
        // already.
        util::remove_stale_partial_files(dir / "registry");
        EXPECT_FALSE(fs::exists(dir / "Book - 002.wav.part"));
    }
    EXPECT_EQ(test::file_names(dir.path()), (std::vector<std::string>{"Book - 001.mp3", "registry"}));

    // The target's folder isn't created on demand; its absence is reported with the system's error
    // number.
    auto missing = PartFile::create(dir / "no such folder" / "x.wav", dir / "registry");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error "), std::string::npos) << missing.error();
}

TEST(ExportFiles, WavSizeLimit) {
    // The RIFF sizes are 32-bit: 36 + 2 x samples must stay within 4 GiB.
    EXPECT_TRUE(wav_data_fits(0));
    EXPECT_TRUE(wav_data_fits(k_wav_max_samples));
    EXPECT_FALSE(wav_data_fits(k_wav_max_samples + 1));
    // These two checks pin the limit at 2147483629 samples: 36 + 2 x 2147483629 = 4294967294 fits
    // in 32 bits, and one sample more gives 4294967296.
    EXPECT_LE(36 + 2 * k_wav_max_samples, 0xFFFFFFFFull);
    EXPECT_GT(36 + 2 * (k_wav_max_samples + 1), 0xFFFFFFFFull);

    test::TempDir dir;
    auto part = PartFile::create(dir / "long.wav", dir / "registry");
    ASSERT_TRUE(part);
    auto wav = WavChapterWriter::open(**part, 24000);
    ASSERT_TRUE(wav);
    auto r = (*wav)->write_silence(k_wav_max_samples + 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the chapter is too long for a WAV file (over 4 GiB)");
    // The oversized write is refused as a whole: only the header written on opening is there.
    EXPECT_EQ(fs::file_size((*part)->part_path()), 44u);
}

std::vector<float> tone(std::size_t n, std::uint32_t rate) {
    std::vector<float> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
    return t;
}

// The three writes must come out as one resampled chapter, with no samples added or lost where
// they meet.
TEST(ExportFiles, Mp3DecodesToTheSamplesWritten) {
    struct Case {
        std::uint32_t rate;
        std::size_t tone, pause;
    };
    const Case cases[] = {{24000, 30000, 12000}, {44100, 55125, 44100}, {16000, 500, 500}, {22050, 1, 0}};
    // floor(n / (rate / 44100)) in double precision: 60000 samples at 24 kHz give one short of 110250.
    EXPECT_EQ(resample_linear(constant(0.0f, 60000), 24000, 44100).size(), 110249u);
    for (const auto& c : cases) {
        const std::vector<float> spoken = tone(c.tone, c.rate);
        std::vector<float> chapter = spoken;
        chapter.resize(chapter.size() + c.pause, 0.0f);
        chapter.insert(chapter.end(), spoken.begin(), spoken.end());
        test::TempDir dir;
        const fs::path path = dir / "c.mp3";
        {
            auto part = PartFile::create(path, dir / "registry");
            ASSERT_TRUE(part);
            auto mp3 = Mp3ChapterWriter::open(**part, c.rate);
            ASSERT_TRUE(mp3);
            ASSERT_TRUE((*mp3)->write(std::span<const float>(chapter).first(c.tone)));
            ASSERT_TRUE((*mp3)->write_silence(c.pause));
            ASSERT_TRUE((*mp3)->write(std::span<const float>(chapter).subspan(c.tone + c.pause)));
            ASSERT_TRUE((*mp3)->finish());
            ASSERT_TRUE((*part)->commit());
        }
        const auto want = resample_linear(chapter, c.rate, 44100);
        const auto d = test::decode_mp3(path);
        EXPECT_EQ(d.rate, 44100);
        EXPECT_EQ(d.channels, 1);
        // MP3 stores whole frames, so an exact length shows that the encoder's delay and padding
        // are left out on decoding.
        EXPECT_EQ(d.length, static_cast<long long>(want.size())) << c.rate;
        ASSERT_EQ(d.samples.size(), want.size()) << c.rate;
        // Very short chapters are checked for length only.
        if (want.size() < 4410) continue;
        // In time with what was encoded: a shift by the encoder's delay would be far off.
        double err = 0;
        for (std::size_t i = 0; i < want.size(); ++i) err += (d.samples[i] - want[i]) * (d.samples[i] - want[i]);
        // The tone's own RMS is 0.5 / sqrt(2) = 0.354, and half a period is only about 50 samples
        // at 44.1 kHz, so even a small shift in time would exceed this limit.
        EXPECT_LT(std::sqrt(err / static_cast<double>(want.size())), 0.05) << c.rate;
    }
}

}  // namespace
}  // namespace orvel::speech
