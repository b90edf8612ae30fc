#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/book.h"

namespace orvel::core {
class Core;
}

namespace orvel::net {

// The record of one running download, as far as finishing it needs: the name its progress
// events announce.
struct DownloadProgress {
    std::string file_name;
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
