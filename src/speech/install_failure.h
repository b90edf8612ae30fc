#pragma once
// Why an install failed: a cause the interface words in the user's language, and the detail.
#include <expected>
#include <string>
#include <string_view>

namespace orvel::speech {

namespace install_cause {
inline constexpr std::string_view offline = "offline";          // no network to reach anything
inline constexpr std::string_view unreachable = "unreachable";  // the download server did not answer
inline constexpr std::string_view server = "server";            // it answered with an error
inline constexpr std::string_view interrupted = "interrupted";  // the download broke off
inline constexpr std::string_view damaged = "damaged";          // the files are not what they should be
inline constexpr std::string_view disk = "disk";                // they could not be written here
}  // namespace install_cause

struct InstallFailure {
    std::string_view cause;
    std::string text;
};

using InstallStep = std::expected<void, InstallFailure>;

inline std::unexpected<InstallFailure> install_failed(std::string_view cause, std::string text) {
    return std::unexpected(InstallFailure{cause, std::move(text)});
}

// Unpacking fails on the archive's bytes, or on writing them out, which the system's error
// texts tell.
inline std::unexpected<InstallFailure> unpack_failed(std::string text) {
    const bool written = text.find("(os error ") != std::string::npos;
    return install_failed(written ? install_cause::disk : install_cause::damaged, std::move(text));
}

}  // namespace orvel::speech
