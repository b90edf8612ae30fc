#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Operating-system facilities the back end needs, behind one interface. The Linux
// implementation lives in platform/linux/.
namespace orvel::platform {

// UserConfig: the user's settings folder, where per-user secrets live apart from the data.
enum class KnownFolder { RoamingAppData, LocalAppData, Documents, Profile, UserConfig };

// The folder, or nothing when the system cannot say.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

// The path of the running executable, or nothing.
std::optional<std::filesystem::path> executable_path();

// The system's text for an error number in the form "<message> (os error N)", numbered as
// the error table expects: file not found 2, path not found 3, access denied 5, sharing
// violation 32, disk full 112.
std::string os_error_text(int errno_value);
// The number used in that text for an errno value.
int os_error_code(int errno_value);
// The same for a std::error_code from the file-system library.
std::string os_error_text(const std::error_code& ec);

// Cryptographically secure random bytes from the system.
void random_bytes(void* out, std::size_t n);
std::string random_hex(std::size_t bytes);

// Sets an environment variable for this process; false when it cannot.
bool set_env(const char* name, const std::string& value);

// The error message box. The desktop shell installs a real one; without it nothing is shown.
using MessageBoxFn = std::function<void(const std::string& caption, const std::string& text)>;
void set_error_box_handler(MessageBoxFn fn);
void show_error_box(const std::string& caption, const std::string& text);

// Names the calling thread (shown by debuggers and in process lists).
void set_thread_name(const char* name);

// Gives the memory the process has freed back to the system, where its allocator would keep it.
void return_freed_memory();

// Starts a program found on the search path with an argument vector (never through a shell)
// and does not wait for it. Answers the system's error text when it could not be started.
std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Shows a folder in the desktop's file manager; the error text when that cannot be started.
std::optional<std::string> open_folder_in_file_manager(const std::filesystem::path& folder);

// Hands an https link to the desktop's default handler (never through a shell) and does not
// wait for it; the error text when that cannot be started.
std::optional<std::string> open_url_in_browser(const std::string& url);

// The operating system's name and version as it describes itself, or nothing.
std::optional<std::string> os_version_text();

// Bytes that an unprivileged program may still write on the file system holding path, or
// nothing when the system cannot say.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// Whether the machine is on a network at all: a route on an interface other than loopback that
// is up. True when the system cannot say, so a doubt never stops a connection.
bool has_network_route();

// The process's own argument list, its program path first.
std::vector<std::string> process_arguments();

// The per-user runtime folder ($XDG_RUNTIME_DIR), or nothing.
std::optional<std::filesystem::path> runtime_folder();

}  // namespace orvel::platform
