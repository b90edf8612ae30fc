#pragma once
// MP3 files decoded with libmpg123 in gapless mode, which cuts the encoder's delay and padding
// as the LAME tag gives them, so the samples are exactly those that were encoded.
#include <gtest/gtest.h>

#include <mpg123.h>

#include <filesystem>
#include <vector>

namespace orvel::test {

struct DecodedMp3 {
    long rate = 0;
    int channels = 0;
    long long length = -1;  // what the tag announces
    std::vector<float> samples;
};

inline DecodedMp3 decode_mp3(const std::filesystem::path& path) {
    DecodedMp3 d;
    mpg123_init();
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    EXPECT_NE(mh, nullptr) << mpg123_plain_strerror(err);
    if (!mh) return d;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_MONO, MPG123_ENC_FLOAT_32);
    if (mpg123_open(mh, path.c_str()) != MPG123_OK) {
        ADD_FAILURE() << "mpg123 cannot open " << path << ": " << mpg123_strerror(mh);
        mpg123_delete(mh);
        return d;
    }
    int encoding = 0;
    mpg123_getformat(mh, &d.rate, &d.channels, &encoding);
    d.length = mpg123_length(mh);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        size_t got = 0;
        const int r = mpg123_read(mh, buf.data(), buf.size(), &got);
        const auto* f = reinterpret_cast<const float*>(buf.data());
        d.samples.insert(d.samples.end(), f, f + got / sizeof(float));
        if (r == MPG123_DONE) break;
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT) {
            ADD_FAILURE() << "mpg123: " << mpg123_strerror(mh);
            break;
        }
    }
    mpg123_close(mh);
    mpg123_delete(mh);
    return d;
}

// Runs of samples whose magnitude stays below `floor` for at least `min_run` samples, as
// (start, length) pairs: the pauses of decoded speech.
inline std::vector<std::pair<std::size_t, std::size_t>> silent_runs(const std::vector<float>& s, float floor,
                                                                   std::size_t min_run) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t start = 0;
    bool in_run = false;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        const bool quiet = i < s.size() && std::fabs(s[i]) < floor;
        if (quiet && !in_run) {
            start = i;
            in_run = true;
        } else if (!quiet && in_run) {
            if (i - start >= min_run) runs.emplace_back(start, i - start);
            in_run = false;
        }
    }
    return runs;
}

}  // namespace orvel::test
