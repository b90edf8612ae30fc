#pragma once
// The download engine: one book file from an http(s) address into the download folder, with
// progress events, then into the library. Each download runs on a thread of its own, so that
// long transfers never hold the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "net/download_file.h"

namespace orvel::core {
class Core;
}
namespace orvel::net {
class HttpClient;
}

namespace orvel::web {

inline constexpr std::string_view k_progress_event = "download://progress";
// Below this much free space a download stops rather than fill the disk.
inline constexpr std::uint64_t k_min_free_bytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t k_progress_interval_ms = 100;

// What a download needs from its surroundings; tests replace the clock and the free space.
struct DownloadEnv {
    // Unix milliseconds (the id and the pacing of progress events).
    std::function<std::uint64_t()> now_ms;
    // Bytes still free on the file system of a folder; nothing when the system cannot say.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // The client for every address; by default chosen per address.
    const net::HttpClient* client = nullptr;
    static DownloadEnv system();
};

struct DownloadRequest {
    std::string url;  // as the caller gave it
    std::optional<std::string> file_name;
};

// A finished temporary file of the export service's own branch, to be finished as any other.
struct FinishedTemp {
    std::filesystem::path folder;
    std::filesystem::path temp;
    std::string name;
};

// The export service's additions: what to do when its request fails before the body (its
// own build of the book), and the clean-up of a file it sent. Unset, a failed request fails
// the download and the file is kept as sent.
struct ExportBranch {
    std::function<std::expected<FinishedTemp, std::string>(core::Core&, const DownloadRequest&, net::DownloadProgress&,
                                                           const std::string& failure)>
        fallback;
    std::function<void(const std::filesystem::path&)> clean;
};
void set_export_branch(ExportBranch branch);

// "dl-{ms}-{n}", n counting the downloads of this run from 1.
std::string next_download_id(std::uint64_t now_ms);

// The payload of a progress event, its seven keys in their fixed order.
nlohmann::ordered_json progress_json(const net::DownloadProgress& record);

// Checks the address ("invalid url"; the translated http-only text), starts the download on
// its own thread and answers its id at once. Throws ReplyText for a refused address.
std::string start_download(core::Core& core, DownloadRequest request, DownloadEnv env = DownloadEnv::system());

// The whole download on the calling thread: the Book of the imported file, or the failure's
// text. Sends the "progress" events; the final event is the caller's.
std::expected<core::Book, std::string> run_download(core::Core& core, const DownloadRequest& request,
                                                    net::DownloadProgress& record, const DownloadEnv& env);

// Downloads still running in this process.
int running_downloads();

}  // namespace orvel::web
