#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Seals secrets for the current user of this computer. On Linux: AES-256-GCM under a random
// master key kept in a file only the user can read, outside the data folder. A blob sealed for
// another user (or under another master key) does not open. Nothing here shows any interface
// or waits on another process, so it may run on the main thread.
namespace orvel::platform {

// The sealed bytes, or nothing when sealing is not possible (no master key can be read or made).
std::optional<std::string> protect_secret(std::string_view plain);
// The plain bytes, or nothing when the blob was not sealed by this user's master key.
std::optional<std::string> unprotect_secret(std::string_view sealed);

// The master key file: $XDG_CONFIG_HOME/com.orvel.reader/keys/master.key (or ~/.config/...).
std::optional<std::filesystem::path> master_key_path();

}  // namespace orvel::platform

namespace orvel::platform {

// Test builds define this to move the master key file and to make sealing fail; the program
// itself does not, and then the real location is used and sealing fails only for real.
struct KeyProtectorTestHooks {
    std::filesystem::path master_key_file;  // empty: the real location
    bool fail_sealing = false;
};
KeyProtectorTestHooks* key_protector_test_hooks() __attribute__((weak));

}  // namespace orvel::platform
