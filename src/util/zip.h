#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

// Reading ZIP archives (EPUB, DOCX, CBZ ...) over libzip. An archive is not safe for use by
// two threads at once: callers that share one hold its mutex() around every read.
namespace orvel::util {

// No entry is read into memory beyond this, whatever its header says.
inline constexpr std::uint64_t k_zip_entry_limit = 256ull * 1024 * 1024;

class ZipArchive {
public:
    static std::expected<ZipArchive, std::string> open(const std::filesystem::path& path);
    // An archive held in memory (the bytes are kept by the archive).
    static std::expected<ZipArchive, std::string> open_bytes(std::string bytes);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    zip* handle() const;
    std::mutex& mutex() const;

    std::size_t entry_count() const;
    // The entry's name as UTF-8 (empty when the index is out of range).
    std::string entry_name(std::size_t index) const;
    // The declared uncompressed size, or nothing when unknown.
    std::optional<std::uint64_t> entry_size(std::size_t index) const;
    // The exact, byte-for-byte lookup.
    std::optional<std::size_t> locate_exact(std::string_view name) const;

private:
    ZipArchive() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A file entry: its index and its name exactly as stored, in whatever encoding the archiver used.
struct ZipFileEntry {
    std::size_t index = 0;
    std::string stored_name;
};
// The archive's file entries in archive order; folders (names ending in "/" or "\") are left out.
std::vector<ZipFileEntry> list_zip_files(const ZipArchive& archive);

// Finds an entry by a name that may come from a document or a URL: leading "/" removed, then
// the exact name, the percent-decoded name, and last a name equal under full lower-casing.
std::optional<std::size_t> find_zip_entry(const ZipArchive& archive, std::string_view name);

// The entry's bytes, found as find_zip_entry does. Fails with "entry not found: {name}" (the
// name without its leading "/"), with "entry too large: {name}" past the limit (declared or
// actually read), or with the archive reader's error.
std::expected<std::string, std::string> read_zip_entry(const ZipArchive& archive, std::string_view name,
                                                       std::uint64_t limit = k_zip_entry_limit);
// The entry at an index, read whole under the same limit.
std::expected<std::string, std::string> read_zip_entry_at(const ZipArchive& archive, std::size_t index,
                                                          std::uint64_t limit = k_zip_entry_limit);

// "%" followed by two hexadecimal digits becomes that byte; the result is read as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view s);

}  // namespace orvel::util
