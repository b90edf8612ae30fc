#pragma once
// Where the runtime and voice archives come from. The addresses are constants of the program;
// only the test binary, by defining install_test_overrides, points them elsewhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::speech {

inline constexpr std::string_view RELEASE_BASE = "https://github.com/k2-fsa/sherpa-onnx/releases/download";
// Far above every archive of the catalogue and the runtime; a body past it is refused.
inline constexpr std::uint64_t k_max_archive_bytes = 1024ull * 1024 * 1024;

struct InstallOverrides {
    std::string release_base;
    std::optional<std::string> ca_file;
    std::uint64_t max_archive_bytes = k_max_archive_bytes;
    // Makes the move of an unpacked voice into place fail with this error number.
    std::function<int(const std::filesystem::path& to)> move_fault;
    // Stands in for the machine's answer to whether any network can be reached; the loopback
    // stand-in is reached whatever the machine's routes are, so without this none is asked.
    std::function<bool()> network_present;
};

// Set from ORVEL_TEST_RELEASE_BASE and ORVEL_TEST_RELEASE_CA (a loopback https address only)
// for the browser tests; the test binary's own definition replaces it.
const InstallOverrides* install_test_overrides();

std::string runtime_archive_url();
std::string voice_archive_url(std::string_view archive);

}  // namespace orvel::speech
