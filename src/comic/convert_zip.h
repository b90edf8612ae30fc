#pragma once
// A streaming writer of stored (uncompressed) ZIP archives, the form converted comics take.
// Entries go straight to the file through a small buffer, so an archive of any size is
// written with one page in memory; ZIP64 records are added where offsets, sizes or the entry
// count pass what the classic format holds.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvel::comic {

class StoredZipWriter {
public:
    // Offsets at or beyond this are written as ZIP64 (tests lower it to check those records).
    static constexpr std::uint64_t k_zip64_limit = 0xFFFFFFFFull;

    // Takes over an open, writable file descriptor (closed by close() or the destructor).
    explicit StoredZipWriter(int fd, std::uint64_t zip64_limit = k_zip64_limit);
    ~StoredZipWriter();
    StoredZipWriter(const StoredZipWriter&) = delete;
    StoredZipWriter& operator=(const StoredZipWriter&) = delete;

    // One entry with the fixed settings of converted comics: stored, 1980-01-01 00:00:00,
    // Unix mode 100644, UTF-8 flag for names beyond ASCII. A name already written is refused.
    std::expected<void, std::string> add(std::string_view name, std::string_view data);
    // Writes the central directory, flushes and closes the file.
    std::expected<void, std::string> finish();
    // Closes the file without the directory (the archive is then to be deleted).
    void abandon();

private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    std::expected<void, std::string> put(std::string_view bytes);
    std::expected<void, std::string> flush();

    int fd_ = -1;
    std::uint64_t zip64_limit_;
    std::uint64_t written_ = 0;
    std::string buffer_;
    std::vector<Entry> entries_;
    std::unordered_set<std::string> names_;
    bool failed_ = false;
};

}  // namespace orvel::comic
