#pragma once
// Streaming a download into a file: piece by piece, with a cancel flag, a size limit that
// holds whether or not the server announces a length, an optional SHA-256 checked on the way,
// and progress reports at most every 150 ms.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvel::net {

class HttpClient;

struct FileDownload {
    std::string url;
    std::filesystem::path dest;
    const std::atomic<bool>* cancel = nullptr;
    // A longer body (announced or received) fails with "download too large".
    std::uint64_t max_bytes = 0;
    // Lower-case hex digest the whole body must have.
    std::optional<std::string> sha256;
    bool https_only = false;
    std::optional<std::string> ca_file;
    std::chrono::milliseconds progress_interval{150};
    // received, total (0 when the length was not announced exactly)
    std::function<void(std::uint64_t, std::uint64_t)> on_progress;
};

// What went wrong with a download, for telling the user what happened; `text` keeps the detail.
struct DownloadError {
    enum class Kind {
        Connect,    // no answer: name lookup, connection or TLS failed, or the connect timed out
        Status,     // the server answered 400 to 599
        Transfer,   // the answer broke off, stalled or ended short
        Content,    // the bytes are not what was expected: too large, or another digest
        Disk,       // the file could not be written
        Cancelled,
    };
    Kind kind;
    std::string text;
};

// GETs the address into `dest`, replacing any file there. A status from 400 to 599, a
// transport failure, a cancel ("cancelled"), a body shorter than announced ("incomplete
// download ({received} of {total} bytes)"), a write failure or a digest that differs all fail
// and remove the file.
std::expected<void, DownloadError> download_to_file(const HttpClient& client, const FileDownload& download);

// The lower-case hex SHA-256 of a file being hashed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex();

private:
    void* ctx_;
};

}  // namespace orvel::net
