#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::protocol {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ContentRequest {
    std::string method;  // GET, HEAD, OPTIONS ...
    std::string path;    // below the scheme's root: "cover/<id>", "res/<id>/<path>" (query ignored)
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

// The orvel content scheme: covers, book files with byte ranges, book resources, comic pages
// and enlarged comic pages.
// Plain C++, so that the desktop shell and the browser bridge serve the same answers. Never
// throws: every failure is an answer.
ContentResponse handle_content(core::Core& core, const ContentRequest& req);

// Largest answers of the file route.
inline constexpr std::uint64_t k_whole_file_limit = 0x4000000;  // 64 MiB
inline constexpr std::uint64_t k_range_limit = 0x800000;        // 8 MiB
// Largest resource of a book that the res route answers (read whole into memory; with up to
// 32 requests at once this keeps the answers in flight within half a gigabyte). Larger ones
// answer 413 "resource too large: {path} (over 16 MiB)".
inline constexpr std::uint64_t k_resource_limit = 0x1000000;  // 16 MiB

// The first range of a Range header value as inclusive offsets into a file of `size` bytes,
// or nothing when the header is unusable (the request is then answered as a plain one).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);

// Answer forms shared by the routes.
ContentResponse scheme_ok_response(std::string body, std::string_view content_type, bool immutable);
ContentResponse scheme_error_response(int status, std::string_view message);
ContentResponse cors_response_builder(int status);

}  // namespace orvel::protocol
