#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::protocol {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ContentRequest {
    std::string method;  // GET, HEAD
    std::string path;    // below the scheme's root, without the leading "/": "cover/<id>", "res/<id>/<path>"
    Headers headers;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// A byte range of a file sent as the body without reading it whole.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ContentResponse {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;  // when set, the body is this part of a file
};

// The orvel content scheme: covers, book files with byte ranges, book resources, comic pages.
// Plain C++, so that the desktop shell and the browser bridge serve the same answers.
ContentResponse handle_content(core::Core& core, const ContentRequest& req);

}  // namespace orvel::protocol
