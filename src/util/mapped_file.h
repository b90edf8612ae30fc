#pragma once
// A whole file mapped read-only into memory: large files are paged in as they are touched
// instead of being read up front.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::util {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the file when it is at most `limit` bytes long; the system's error text otherwise
    // ("file too large" past the limit). An empty file maps to no bytes.
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path, std::uint64_t limit);

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
    // The file's status when it was mapped (size, modification time).
    const struct stat& status() const { return status_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    struct stat status_{};
};

}  // namespace orvel::util
