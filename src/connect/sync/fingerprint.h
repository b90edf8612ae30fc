#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "connect/sync/state_store.h"

// The content fingerprint that names one book content on every device, whatever its path:
// the byte size, "-", and 24 hexadecimal digits of a BLAKE3 hash over the file's first and
// last 64 KiB, or over a folder book's list of plain files.
namespace orvel::connect::sync {

inline constexpr std::size_t kFingerprintWindow = 65536;

// Reads at most two windows of a regular file, or only the listing of a folder; anything
// else at the path (a FIFO, a device, a socket) is refused without being opened for long.
// The error text on failure.
std::expected<std::string, std::string> content_fingerprint(const std::filesystem::path& path);

// A catalogue book as the sync reads it for fingerprinting.
struct FingerprintInput {
    std::string book_id;
    std::filesystem::path path;
    std::int64_t size = 0;   // the catalogue's, not the file system's
    std::int64_t mtime = 0;
};

struct NewFingerprint {
    std::string book_id;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string fp;
};

struct FingerprintPass {
    // One per input, in input order; empty for a book whose fingerprint failed (it leaves the run).
    std::vector<std::string> fps;
    // Computed now, to be stored with store_fingerprint.
    std::vector<NewFingerprint> fresh;
};

// Takes a cached fingerprint while the catalogue's size and mtime of the book still equal the
// cached ones, and computes the others (many of them on a few threads). Touches no database,
// so it runs without the mutex.
FingerprintPass fingerprint_books(const std::vector<FingerprintInput>& books, const FingerprintCache& cache);

}  // namespace orvel::connect::sync
