#pragma once
// A stand-in for the speech runtime's release server: HTTPS on 127.0.0.1 with a certificate
// made for the test, serving archives the test builds. While it lives, the voice installer
// downloads from it and trusts its certificate.
#include <cstdint>
#include <memory>
#include <string>

#include "speech/install_endpoints.h"

namespace orvel::test {

struct ReleaseRoute {
    std::string body;
    int status = 200;
    bool chunked = false;              // no Content-Length
    std::size_t cut_at = std::string::npos;  // announce the whole body, send only this much
    std::string location;              // a redirect
    bool hold = false;                 // send a first piece, then wait for release()
};

class ReleaseServer {
public:
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // Below the release base: "/v1.13.8/...", "/tts-models/...".
    void serve(const std::string& path, ReleaseRoute route);
    // The archive and, when asked, its published checksum beside it.
    void serve_archive(const std::string& path, std::string bytes, bool with_checksum = true,
                       bool hold = false);
    std::string url(const std::string& path) const;
    int requests(const std::string& path) const;
    // Waits until a held route has sent its first piece; then lets it go on.
    void wait_held();
    void release();

    speech::InstallOverrides& overrides();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The hex SHA-256 of the bytes.
std::string sha256_hex(const std::string& bytes);
// The runtime archive's path below the release base.
std::string runtime_archive_path();

}  // namespace orvel::test
