// The two downloads of an install: the published checksum beside an archive, and the archive
// itself into its ".part" file.
#include "speech/install_download.h"

#include <fmt/format.h>

#include "net/download_to_file.h"
#include "net/http.h"
#include "platform/platform.h"
#include "speech/install.h"
#include "speech/install_endpoints.h"
#include "speech/voices.h"

namespace orvel::speech {

namespace {

constexpr std::uint64_t k_max_checksum_file = 4096;

// The view points into the overrides' own string or the constant, so the overrides must stay alive
// while it is used.
std::string_view release_base() {
    const auto* o = install_test_overrides();
    return o ? std::string_view(o->release_base) : RELEASE_BASE;
}

std::optional<std::string> ca_file() {
    const auto* o = install_test_overrides();
    return o ? o->ca_file : std::nullopt;
}

// Takes lower case only; published_checksum lowers the letters before asking.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::unexpected<InstallFailure> download_failed(const net::DownloadError& e) {
    using Kind = net::DownloadError::Kind;
    switch (e.kind) {
        case Kind::Status: return install_failed(install_cause::server, e.text);
        case Kind::Transfer:
        // A cancelled transfer is filed as interrupted here, but install_voice_task sends
        // "cancelled" instead once it sees the flag set.
        case Kind::Cancelled: return install_failed(install_cause::interrupted, e.text);
        case Kind::Content: return install_failed(install_cause::damaged, e.text);
        case Kind::Disk: return install_failed(install_cause::disk, e.text);
        // Leaves the switch for the return below, which also covers a value that matches no case.
        case Kind::Connect: break;
    }
    return install_failed(install_cause::unreachable, e.text);
}

bool network_present() {
    const auto* o = install_test_overrides();
    if (o) return o->network_present ? o->network_present() : true;
    return platform::has_network_route();
}

}  // namespace

// The browser tests point the program itself at a loopback stand-in for the release server; the
// test binary's own definition replaces this one.
[[gnu::weak]] const InstallOverrides* install_test_overrides() {
    // Worked out once, at the first call; the static's initialisation is thread-safe, so installs
    // on several threads get the same answer. The object is never freed, which keeps pointers and
    // views into it valid until the program ends.
    static const InstallOverrides* overrides = []() -> const InstallOverrides* {
        auto t = net::loopback_test_target("ORVEL_TEST_RELEASE_BASE", "ORVEL_TEST_RELEASE_CA", "https://127.0.0.1:");
        if (!t) return nullptr;
        auto* o = new InstallOverrides;
        o->release_base = std::move(t->first);
        o->ca_file = std::move(t->second);
        return o;
    }();
    return overrides;
}

std::string runtime_archive_url() {
    // The version stands in both the release's folder and the file name, so both are filled from
    // the one constant.
    return fmt::format("{}/v{}/sherpa-onnx-v{}-linux-x64-shared.tar.bz2", release_base(), RUNTIME_VERSION,
                       RUNTIME_VERSION);
}

std::string voice_archive_url(std::string_view archive) {
    return fmt::format("{}/tts-models/{}", release_base(), archive);
}

// Has three outcomes: a digest, an empty optional when none is published, or a failure. Only the
// failure makes fetch_archive stop before the archive.
std::expected<std::optional<std::string>, InstallFailure> published_checksum(std::string_view archive_url) {
    net::HttpRequest req;
    req.url = std::string(archive_url) + ".sha256";
    req.https_only = true;
    req.ca_file = ca_file();
    req.max_body = k_max_checksum_file;
    auto r = net::voice_client().send(req);
    if (!r) {
        // Refused: the answer came but was too large to be a checksum.
        const bool answered = r.error().kind == net::HttpError::Kind::Refused;
        return install_failed(answered ? install_cause::damaged : install_cause::unreachable, r.error().text);
    }
    // Comes before the general status check, so that an archive without a checksum is not taken
    // for a server error.
    if (r->status == 404) return std::optional<std::string>();
    if (auto err = net::status_error(r->status, r->url)) return install_failed(install_cause::server, err->text);
    // "digest  name" as sha256sum writes it, or the digest alone.
    std::string digest = r->body.substr(0, r->body.find_first_of(" \t\r\n"));
    // Lowers A to F, so a digest written "AB12…" is compared as "ab12…".
    for (char& c : digest)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    // An empty body, or one that starts with a space or line break, yields an empty digest and
    // fails here on its length.
    if (!is_hex_digest(digest)) return install_failed(install_cause::damaged, "unreadable checksum for " + std::string(archive_url));
    return std::optional<std::string>(std::move(digest));
}

InstallStep fetch_archive(const ArchiveFetch& f) {
    if (!network_present()) return install_failed(install_cause::offline, "no network connection");
    // Fetched first, so an unreachable server or an unreadable checksum ends the step before the
    // large download begins.
    auto digest = published_checksum(f.url);
    if (!digest) return std::unexpected(digest.error());
    const auto* o = install_test_overrides();
    net::FileDownload d;
    d.url = f.url;
    d.dest = f.part;
    // Passed by address: the flag belongs to the caller and must live until the download returns,
    // and a cancel set meanwhile is seen through it.
    d.cancel = &f.cancel;
    d.max_bytes = o ? o->max_archive_bytes : k_max_archive_bytes;
    d.sha256 = std::move(*digest);
    d.https_only = true;
    d.ca_file = ca_file();
    // The events carry the caller's id and stage, so a runtime download shows as "runtime" under
    // the voice that needed it.
    d.on_progress = [&](std::uint64_t received, std::uint64_t total) {
        emit_install_progress({f.voice_id, f.stage, received, total, std::nullopt});
    };
    if (auto r = net::download_to_file(net::voice_client(), d); !r) return download_failed(r.error());
    return {};
}

}  // namespace orvel::speech
