/*
 * Streams an HTTP body into a file while it counts, limits and optionally hashes the bytes.
 * download_to_file opens the target and hands it to stream_into, whose two callbacks check the
 * answer's head and then each piece as it arrives. A callback ends the transfer by returning a
 * text, and the matching error kind travels beside it in a local variable. After a failed transfer
 * the partial file is closed and then removed.
 */
#include "net/download_to_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "net/http.h"
#include "platform/platform.h"
#include "util/safe_write.h"

namespace orvel::net {

namespace fs = std::filesystem;

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}
// Finishes the digest, so it is called once, after the last update. Two digits per byte keep
// leading zeros (10 becomes "0a"), which makes 64 characters for the 32 bytes.
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

namespace {

// Owns the descriptor. close() reports its error to a caller that asks; the destructor only makes
// sure that the descriptor is released on early returns.
class OutFile {
public:
    explicit OutFile(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~OutFile() { close(); }
    bool ok() const { return fd_ >= 0; }
    std::optional<std::string> write(std::string_view data) {
        if (auto r = util::write_all(fd_, data); !r) return r.error();
        return std::nullopt;
    }
    std::optional<std::string> close() {
        if (fd_ < 0) return std::nullopt;
        const int rc = ::close(fd_);
        // Cleared before the result is looked at, so the destructor cannot close the same number a
        // second time.
        fd_ = -1;
        if (rc != 0) return platform::os_error_text(errno);
        return std::nullopt;
    }

private:
    int fd_;
};

using Kind = DownloadError::Kind;

std::unexpected<DownloadError> failed(Kind kind, std::string text) { return std::unexpected(DownloadError{kind, std::move(text)}); }

std::expected<void, DownloadError> stream_into(const HttpClient& client, const FileDownload& d, OutFile& file) {
    std::uint64_t total = 0, received = 0;
    bool answered = false;
    // Why this side ended the transfer, when it did.
    std::optional<Kind> stopped;
    // The returned text is what aborts the transfer; the kind is kept here because the client's
    // error does not carry a DownloadError kind.
    auto stop = [&](Kind kind, std::string text) -> std::optional<std::string> {
        stopped = kind;
        return text;
    };
    auto last = std::chrono::steady_clock::now();
    std::optional<Sha256> digest;
    if (d.sha256) digest.emplace();

    HttpRequest req;
    req.url = d.url;
    req.https_only = d.https_only;
    req.ca_file = d.ca_file;
    req.receive_buffer = k_bulk_receive_buffer;
    req.on_response = [&](const HttpResponse& r) -> std::optional<std::string> {
        answered = true;
        if (auto err = status_error(r.status, r.url.empty() ? req.url : r.url)) return stop(Kind::Status, err->text);
        // An encoded body's announced length is not the length of what arrives.
        const bool exact = r.content_length && !r.header("Content-Encoding");
        // 0 stands for an unknown length: progress then reports 0 as the total and the
        // completeness check below is skipped.
        total = exact ? *r.content_length : 0;
        if (d.max_bytes && r.content_length && *r.content_length > d.max_bytes) return stop(Kind::Content, "download too large");
        last = std::chrono::steady_clock::now();
        return std::nullopt;
    };
    req.on_data = [&](std::string_view piece) -> std::optional<std::string> {
        if (d.cancel && d.cancel->load()) return stop(Kind::Cancelled, "cancelled");
        // Checked before writing, so the file never grows past the limit: with a limit of 100 and
        // 90 received, a piece of 20 is refused whole. A limit of 0 means none.
        if (d.max_bytes && received + piece.size() > d.max_bytes) return stop(Kind::Content, "download too large");
        if (auto err = file.write(piece)) return stop(Kind::Disk, *err);
        if (digest) digest->update(piece.data(), piece.size());
        received += piece.size();
        const auto now = std::chrono::steady_clock::now();
        // Reports come only with a piece, once the interval has passed since the last report or
        // the answer's head. A download that ends sooner makes none, and the final count is not
        // reported separately.
        if (now - last >= d.progress_interval) {
            last = now;
            if (d.on_progress) d.on_progress(received, total);
        }
        return std::nullopt;
    };
    auto r = client.send(req);
    if (!r) {
        // A stop from this side goes first, or a full disk would be reported as a broken transfer.
        if (stopped) return failed(*stopped, r.error().text);
        if (r.error().kind == HttpError::Kind::Cancelled) return failed(Kind::Cancelled, r.error().text);
        return failed(answered ? Kind::Transfer : Kind::Connect, r.error().text);
    }
    if (total != 0 && received != total)
        return failed(Kind::Transfer, fmt::format("incomplete download ({} of {} bytes)", received, total));
    if (digest && digest->hex() != *d.sha256) return failed(Kind::Content, "checksum mismatch");
    // Closed here rather than in the destructor, because an error that shows only on closing must
    // fail the download too.
    if (auto err = file.close()) return failed(Kind::Disk, *err);
    return {};
}

}  // namespace

std::expected<void, DownloadError> download_to_file(const HttpClient& client, const FileDownload& download) {
    std::expected<void, DownloadError> result;
    {
        OutFile file(download.dest);
        // Returns before the removal below, so a target that could not be opened is left alone.
        if (!file.ok()) return failed(Kind::Disk, platform::os_error_text(errno));
        result = stream_into(client, download, file);
    }
    if (!result) {
        std::error_code ec;
        fs::remove(download.dest, ec);
    }
    return result;
}

}  // namespace orvel::net
