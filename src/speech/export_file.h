#pragma once
// Chapter files of the audiobook export: written under "{name}.part" (registered so that
// start-up removes what a killed process left) and renamed to their name once complete, so an
// interrupted chapter never looks finished. WAV streams here; MP3 in mp3_writer.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "speech/export_audio.h"

namespace orvel::util {
class PartialFileRegistration;
}

namespace orvel::speech {

class PartFile {
public:
    // Creates or truncates "{path}.part"; the system's error text on failure.
    static std::expected<std::unique_ptr<PartFile>, std::string> create(const std::filesystem::path& path,
                                                                       const std::filesystem::path& registry);
    ~PartFile();  // removes the partial file unless committed
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    AudioStep append(std::span<const std::uint8_t> bytes);
    AudioStep write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Flushes to the disk and renames the file to its name, replacing a file of that name.
    AudioStep commit();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& part_path() const { return part_; }

private:
    PartFile(std::filesystem::path path, std::filesystem::path part, int fd,
             const std::filesystem::path& registry);
    std::filesystem::path path_, part_;
    int fd_ = -1;
    bool committed_ = false;
    std::unique_ptr<util::PartialFileRegistration> registration_;
};

// A chapter's samples into a file format, ended by finish() before the file is committed.
class ChapterFileWriter : public ChapterSink {
public:
    virtual AudioStep finish() = 0;
};

// RIFF sizes are 32-bit: a chapter of more samples than this cannot be a WAV file.
inline constexpr std::uint64_t k_wav_max_samples = (0xFFFFFFFFull - 36) / 2;
bool wav_data_fits(std::uint64_t samples);

// 16-bit mono WAV at the chapter's rate, samples as encode_wav writes them; the header's sizes
// are filled in by finish(). Fails instead of writing past the 4 GiB a RIFF file can hold.
class WavChapterWriter : public ChapterFileWriter {
public:
    static std::expected<std::unique_ptr<WavChapterWriter>, std::string> open(PartFile& file, std::uint32_t rate);
    AudioStep write(std::span<const float> samples) override;
    AudioStep write_silence(std::uint64_t count) override;
    AudioStep finish() override;

private:
    WavChapterWriter(PartFile& file, std::uint32_t rate) : file_(file), rate_(rate) {}
    AudioStep reserve(std::uint64_t samples);
    PartFile& file_;
    std::uint32_t rate_;
    std::uint64_t samples_ = 0;
};

}  // namespace orvel::speech
