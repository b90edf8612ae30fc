#pragma once
// RAR and 7z archives read in one pass in archive order (libarchive). Failures are texts that
// begin with "rar: " or "7z: "; a file that cannot be opened at all gives the system's text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct archive;

namespace orvel::formats::comic {

enum class ArchiveKind { Rar, SevenZip };

// The kind for a book format ("cbr", "cb7"); nothing for others.
std::optional<ArchiveKind> archive_kind_for_format(std::string_view format);

struct ArchiveEntry {
    std::string name;  // as stored, in UTF-8 (invalid sequences become U+FFFD)
    bool directory = false;
    bool link = false;  // symbolic or hard link
    bool encrypted = false;
    std::optional<std::uint64_t> size;  // declared uncompressed size
};

// Receives the bytes of an entry in pieces; an error ends the read with that text.
using DataSink = std::function<std::expected<void, std::string>(std::string_view)>;

class ArchiveReader {
public:
    static std::expected<ArchiveReader, std::string> open(const std::filesystem::path& path, ArchiveKind kind);
    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;
    ~ArchiveReader();

    // The next entry's header; nothing at the end of the archive.
    std::expected<std::optional<ArchiveEntry>, std::string> next();
    // The current entry's bytes, in order; fails past `limit` bytes with "entry too large: {name}".
    std::expected<void, std::string> read(const ArchiveEntry& entry, const DataSink& sink, std::uint64_t limit);
    // The current entry's bytes, whole.
    std::expected<std::string, std::string> read_all(const ArchiveEntry& entry, std::uint64_t limit);

    ArchiveKind kind() const { return kind_; }

private:
    ArchiveReader() = default;
    std::string failure(std::string_view phase) const;
    std::unique_ptr<::archive, int (*)(::archive*)> a_{nullptr, nullptr};
    ArchiveKind kind_ = ArchiveKind::Rar;
};

// The text a RAR failure is reported with, after "rar: ", by the phase it happened in.
std::string rar_failure_text(std::string_view phase, std::string_view library_message, bool encrypted);

}  // namespace orvel::formats::comic
