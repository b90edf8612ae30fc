#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/book.h"

namespace orvel::core {
class Core;
}

namespace orvel::net {

// The state of one download, as its progress events carry it. file_name comes first so that
// callers that only finish a file can give just the name.
struct DownloadProgress {
    std::string file_name;
    std::string id;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;  // the declared length, when exact
    std::string status = "progress";     // "progress", then "done" or "error"
    std::optional<core::Book> book;      // set in the "done" event
    std::optional<std::string> error;    // set in the "error" event
};

// The last step of a download: moves the finished temporary file into the folder under the
// wanted name or its first free "name (n).ext" variant, records that name in the download's
// file_name, registers the folder as a library folder when it is the default library folder,
// and imports the file. Blocking: runs on the caller's thread (the blocking pool).
// Throws Failure: the move's error (the temporary file is then removed), or the registration's
// or the import's (the file then stays in the folder under its final name).
core::Book create_download_file(core::Core& core, DownloadProgress& progress, const std::filesystem::path& temp_path,
                                const std::filesystem::path& folder, std::string_view wanted_name);

}  // namespace orvel::net
