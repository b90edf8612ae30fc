#pragma once
// Unpacking a downloaded bzip2-compressed tar archive into a fresh folder, with nothing
// written outside it whatever the archive's names and links say.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace orvel::speech {

struct ExtractLimits {
    std::uint64_t max_entries = 50'000;
    std::uint64_t max_bytes = 4ull * 1024 * 1024 * 1024;
};

// Entries keep their stored paths below `dest` (leading root parts dropped; names with ".."
// skipped) and their modification times; existing files are replaced. A hard link, a link
// that is absolute or climbs with "..", or an entry reached through a link fails the
// extraction, as do more entries or bytes than the limits allow. The cancel flag is read
// before each entry ("cancelled").
std::expected<void, std::string> extract_tar_bz2(const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest,
                                                 const std::atomic<bool>& cancel, const ExtractLimits& limits = {});

// Unpacks a downloaded archive into a fresh `tmp` folder. The download is removed whatever
// happens, the folder too when unpacking fails.
std::expected<void, std::string> unpack_download(const std::filesystem::path& part, const std::filesystem::path& tmp,
                                                 const std::atomic<bool>& cancel);

}  // namespace orvel::speech
