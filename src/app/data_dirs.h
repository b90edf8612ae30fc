#pragma once
#include <filesystem>
#include <optional>

namespace orvel::app {

inline constexpr const char* k_app_identifier = "com.orvel.reader";
inline constexpr const char* k_product_name = "Orvel Reader";
inline constexpr const char* k_version = "1.3.6";

struct PortableLayout {
    std::filesystem::path data;     // OrvelData beside the executable
    std::filesystem::path local;    // data/cache
    std::filesystem::path webview;  // data/webview
};

struct DataDirs {
    std::filesystem::path data;
    std::filesystem::path local;
};

// The portable layout when a file "portable" or "portable.txt" lies beside the executable.
std::optional<PortableLayout> portable_dirs();
std::optional<PortableLayout> portable_dirs_for(const std::optional<std::filesystem::path>& exe);

// The data and local folders; in portable mode also points WEBVIEW2_USER_DATA_FOLDER (and the
// web view's own profile folder) into the portable data folder.
DataDirs data_dirs();
DataDirs data_dirs_for(const std::optional<std::filesystem::path>& exe);

// Where books the program saves for the user go when no folder was chosen (not created).
std::filesystem::path default_library_folder();
std::filesystem::path default_library_folder_for(const std::optional<std::filesystem::path>& exe);

// The folder of the shell's window-state file: the per-user data folder in both modes.
std::filesystem::path window_state_folder();

// The web view's profile folder that data_dirs chose (portable mode), if any. A value the
// environment had before is not the program's choice and does not count.
std::optional<std::filesystem::path> webview_profile_folder();

}  // namespace orvel::app
