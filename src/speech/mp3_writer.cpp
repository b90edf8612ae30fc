/*
 * Encodes one chapter of float samples as an MP3 stream appended to a PartFile. Speech and silence
 * both go through the resampler into pending_, which is drained in whole seconds; each chunk
 * becomes 16-bit PCM in pcm_, LAME turns it into bytes in out_, and those are appended. The last
 * part second, LAME's own buffered output and the tag are written only by finish, so it has to be
 * the last call on a writer.
 */
#include "speech/mp3_writer.h"

#include <cstring>

#include <fmt/format.h>
#include <lame/lame.h>

namespace orvel::speech {

namespace {

constexpr std::size_t k_chunk = k_mp3_rate;  // one second
// LAME's own bound for the bytes one call may give: 1.25 x samples + 7200.
constexpr std::size_t k_out_bytes = k_chunk + k_chunk / 4 + 7200;
// Silence is fed in pieces of this many input samples, so a long pause does not have to fit in
// pending_ at once.
constexpr std::uint64_t k_silence_piece = 32768;

std::unexpected<std::string> lame_failure(std::string_view what, int code) {
    return std::unexpected(fmt::format("MP3 encoder: {} failed (error {})", what, code));
}

}  // namespace

// Takes over the encoder handle, which the destructor closes. pcm_ holds exactly one chunk, so
// encode must not be given more than k_chunk samples.
Mp3ChapterWriter::Mp3ChapterWriter(PartFile& file, std::uint32_t rate, lame_global_struct* lame)
    : file_(file), resampler_(rate, k_mp3_rate), lame_(lame), out_(k_out_bytes), pcm_(k_chunk) {
    pending_.reserve(2 * k_chunk);
}

Mp3ChapterWriter::~Mp3ChapterWriter() { lame_close(lame_); }

std::expected<std::unique_ptr<Mp3ChapterWriter>, std::string> Mp3ChapterWriter::open(PartFile& file,
                                                                                     std::uint32_t rate) {
    lame_global_flags* gf = lame_init();
    if (!gf) return std::unexpected(std::string("MP3 encoder: lame_init failed"));
    lame_set_num_channels(gf, 1);
    lame_set_mode(gf, MONO);
    lame_set_in_samplerate(gf, static_cast<int>(k_mp3_rate));
    lame_set_out_samplerate(gf, static_cast<int>(k_mp3_rate));
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, 96);
    lame_set_bWriteVbrTag(gf, 1);
    // Keeps LAME from putting ID3v2 data ahead of the first frame; finish writes the tag frame at
    // offset 0.
    lame_set_write_id3tag_automatic(gf, 0);
    // No writer owns the handle yet, so a failure here has to close it by hand.
    if (const int r = lame_init_params(gf); r < 0) {
        lame_close(gf);
        return lame_failure("lame_init_params", r);
    }
    return std::unique_ptr<Mp3ChapterWriter>(new Mp3ChapterWriter(file, rate, gf));
}

// Takes the return value of a LAME call: negative is an error, otherwise the number of bytes now
// in out_. Zero is normal, because LAME holds samples back until it has a full frame.
AudioStep Mp3ChapterWriter::put(int encoded) {
    if (encoded < 0) return lame_failure("encoding", encoded);
    return file_.append(std::span<const std::uint8_t>(out_).first(static_cast<std::size_t>(encoded)));
}

AudioStep Mp3ChapterWriter::encode(std::span<const float> chunk) {
    const std::vector<std::uint8_t> bytes = to_pcm16_bytes(chunk);
    std::memcpy(pcm_.data(), bytes.data(), bytes.size());
    return put(lame_encode_buffer(lame_, pcm_.data(), pcm_.data(), static_cast<int>(chunk.size()), out_.data(),
                                  static_cast<int>(out_.size())));
}

// Leaves less than one second pending: of 100000 samples, two chunks of 44100 are encoded and
// 11800 stay.
AudioStep Mp3ChapterWriter::encode_full_seconds() {
    std::size_t at = 0;
    for (; pending_.size() - at >= k_chunk; at += k_chunk)
        if (auto r = encode(std::span<const float>(pending_).subspan(at, k_chunk)); !r) return r;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
}

AudioStep Mp3ChapterWriter::write(std::span<const float> samples) {
    resampler_.push(samples, pending_);
    return encode_full_seconds();
}

AudioStep Mp3ChapterWriter::write_silence(std::uint64_t count) {
    while (count > 0) {
        const std::uint64_t n = std::min(count, k_silence_piece);
        resampler_.push_silence(n, pending_);
        if (auto r = encode_full_seconds(); !r) return r;
        count -= n;
    }
    return {};
}

AudioStep Mp3ChapterWriter::finish() {
    resampler_.finish(pending_);
    if (auto r = encode_full_seconds(); !r) return r;
    if (!pending_.empty()) {
        if (auto r = encode(pending_); !r) return r;
        pending_.clear();
    }
    // The flush comes before the tag is fetched, since the tag describes the complete stream.
    if (auto r = put(lame_encode_flush(lame_, out_.data(), static_cast<int>(out_.size()))); !r) return r;
    // The tag frame replaces the placeholder LAME put first in the stream.
    const std::size_t tag = lame_get_lametag_frame(lame_, out_.data(), out_.size());
    // LAME returns 0 when it has no tag, and the size it needs when the buffer is too small.
    if (tag == 0 || tag > out_.size()) return std::unexpected(std::string("MP3 encoder: no LAME tag frame"));
    return file_.write_at(0, std::span<const std::uint8_t>(out_).first(tag));
}

}  // namespace orvel::speech
