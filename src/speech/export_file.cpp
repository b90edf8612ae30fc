/*
 * Writes chapter files under a partial name and streams 16-bit WAV data into them. A part is
 * opened, filled by appending, then flushed, closed and renamed by commit(); until that succeeds,
 * the destructor deletes it. The WAV writer starts with the 44-byte header of an empty recording,
 * counts the samples passing through and overwrites that header at the end. The order of calls is
 * therefore the writes, then finish(), then commit(), which gives up the descriptor.
 */
#include "speech/export_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/platform.h"
#include "speech/wav.h"
#include "util/partial_files.h"
#include "util/safe_write.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> os_failure() { return std::unexpected(platform::os_error_text(errno)); }

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint64_t k_zero_piece_samples = 32768;

}  // namespace

PartFile::PartFile(fs::path path, fs::path part, int fd, const fs::path& registry)
    : path_(std::move(path)), part_(std::move(part)), fd_(fd),
      registration_(std::make_unique<util::PartialFileRegistration>(registry, part_)) {}

std::expected<std::unique_ptr<PartFile>, std::string> PartFile::create(const fs::path& path, const fs::path& registry) {
    fs::path part = path;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_failure();
    return std::unique_ptr<PartFile>(new PartFile(path, std::move(part), fd, registry));
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(part_.c_str());
}

AudioStep PartFile::append(std::span<const std::uint8_t> bytes) {
    return util::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// pwrite leaves the file position alone, so appends still go to the end. It may take fewer bytes
// than asked, hence the loop.
AudioStep PartFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

AudioStep PartFile::commit() {
    // The flush comes before the rename, so the final name is given only to data already written
    // out.
    if (::fsync(fd_) != 0) return os_failure();
    const int fd = fd_;
    // Cleared before close(), so the destructor does not close the same number again even when
    // close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return os_failure();
    if (::rename(part_.c_str(), path_.c_str()) != 0) return os_failure();
    committed_ = true;
    return {};
}

// The limit is 2147483629 samples, or 4294967258 bytes of data; with the 36 header bytes that the
// RIFF size includes, that makes 4294967294, which still fits 32 bits.
bool wav_data_fits(std::uint64_t samples) { return samples <= k_wav_max_samples; }

std::expected<std::unique_ptr<WavChapterWriter>, std::string> WavChapterWriter::open(PartFile& file,
                                                                                     std::uint32_t rate) {
    // The header of an empty recording stands in until finish() knows the sizes.
    if (auto r = file.append(encode_wav({}, rate)); !r) return std::unexpected(r.error());
    return std::unique_ptr<WavChapterWriter>(new WavChapterWriter(file, rate));
}

AudioStep WavChapterWriter::reserve(std::uint64_t samples) {
    if (!wav_data_fits(samples_ + samples))
        return std::unexpected(std::string("the chapter is too long for a WAV file (over 4 GiB)"));
    samples_ += samples;
    return {};
}

AudioStep WavChapterWriter::write(std::span<const float> samples) {
    if (samples.empty()) return {};
    if (auto r = reserve(samples.size()); !r) return r;
    const std::vector<std::uint8_t> bytes = encode_wav(samples, rate_);
    // encode_wav puts a header before the samples; its 44 bytes are skipped, as open() has already
    // written one.
    return file_.append(std::span<const std::uint8_t>(bytes).subspan(44));
}

AudioStep WavChapterWriter::write_silence(std::uint64_t count) {
    static const std::vector<std::uint8_t> zeros(k_zero_piece_samples * 2, 0);
    if (auto r = reserve(count); !r) return r;
    while (count > 0) {
        const std::uint64_t n = std::min(count, k_zero_piece_samples);
        if (auto r = file_.append(std::span<const std::uint8_t>(zeros).first(n * 2)); !r) return r;
        count -= n;
    }
    return {};
}

AudioStep WavChapterWriter::finish() {
    std::vector<std::uint8_t> header = encode_wav({}, rate_);
    // 100 samples give 200 here and 236 for the RIFF size at offset 4. reserve() kept the count
    // within the limit, so the cast loses nothing.
    const auto data = static_cast<std::uint32_t>(samples_ * 2);
    put_u32(header.data() + 4, data + 36);
    put_u32(header.data() + 40, data);
    return file_.write_at(0, header);
}

}  // namespace orvel::speech
