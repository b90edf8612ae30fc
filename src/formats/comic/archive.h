#pragma once
// RAR and 7z archives read in one pass in archive order (libarchive). Failures are texts that
// begin with "rar: " or "7z: "; a file that cannot be opened at all gives the system's text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    ArchiveKind kind() const { return kind_; }

private:
    ArchiveReader() = default;
    std::string failure(std::string_view phase) const;
    std::unique_ptr<::archive, int (*)(::archive*)> a_{nullptr, nullptr};
    ArchiveKind kind_ = ArchiveKind::Rar;
};

// libarchive ends the process it runs in when an allocation fails, and crafted headers make it
// ask for gigabytes: archives are read in a bounded child process instead, which reports what
// it found in records of a kind (one letter) and bytes.
using RecordSink = std::function<void(char kind, std::string_view bytes)>;
using ArchiveWork = std::function<std::expected<void, std::string>(ArchiveReader& reader, const RecordSink& send)>;

struct ArchiveChildLimits {
    std::chrono::milliseconds deadline{std::chrono::minutes(10)};
    std::chrono::milliseconds silence{std::chrono::seconds(60)};  // the work sends a record at least this often
    std::uint64_t max_records_bytes = 64ull * 1024 * 1024;
};

// Opens the archive in a child and runs `work` on it; each record it sends reaches `on_record`
// in the parent as it arrives. The error is the one the work or the opening gave, or, for a
// child that crashed, ended itself or passed a limit, the text of a damaged archive (or of
// memory running out).
std::expected<void, std::string> run_archive_child(const std::filesystem::path& path, ArchiveKind kind,
                                                   const ArchiveWork& work, const RecordSink& on_record,
                                                   const ArchiveChildLimits& limits = {});

// Every entry's header in archive order, read in a child; the list ends at an encrypted one.
std::expected<std::vector<ArchiveEntry>, std::string> list_archive_entries(const std::filesystem::path& path,
                                                                           ArchiveKind kind);

// The text a RAR failure is reported with, after "rar: ", by the phase it happened in.
std::string rar_failure_text(std::string_view phase, std::string_view library_message, bool encrypted);

}  // namespace orvel::formats::comic
