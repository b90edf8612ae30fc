#pragma once
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "speech/install_failure.h"

namespace orvel::speech {

// The SHA-256 the release publishes beside an archive ("{archive}.sha256"), nothing when it
// publishes none (404), or the failure.
std::expected<std::optional<std::string>, InstallFailure> published_checksum(std::string_view archive_url);

struct ArchiveFetch {
    std::string url;
    std::filesystem::path part;
    std::string voice_id;
    std::string stage;  // the progress events' stage
    const std::atomic<bool>& cancel;
};
// Downloads an archive over https into its ".part" file, checked against its published
// checksum, reporting progress as `audio://install` events. Without any route to other
// networks it fails at once (cause "offline") instead of waiting out the connect time.
InstallStep fetch_archive(const ArchiveFetch& fetch);

}  // namespace orvel::speech
