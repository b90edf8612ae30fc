// Stand-ins for the readers that are not part of this build yet: each fails with a clear
// text instead of opening the book. The DOCX, MOBI and comic readers replace them.
#include <fmt/format.h>

#include "formats/convert/convert.h"
#include "formats/loader.h"

namespace orvel::formats {

std::expected<std::shared_ptr<comic::Comic>, std::string> load_comic(const std::filesystem::path&,
                                                                    std::string_view format,
                                                                    const std::filesystem::path&) {
    if (format == "cbz" || format == "cbr" || format == "cb7" || format == "folder")
        return std::unexpected(fmt::format("reading comics ({}) is not available yet", format));
    return std::unexpected(fmt::format("not a comic format: {}", format));
}

int comic_reader_generation() { return 0; }

// No comic can be loaded yet, so the page readers below are never reached with one.
std::expected<std::string, std::string> read_comic_page(const comic::Comic&, std::uint64_t) {
    return std::unexpected(std::string("page out of range"));
}

std::optional<std::string> comic_page_name(const comic::Comic&, std::uint64_t) { return std::nullopt; }

std::expected<std::string, std::string> read_first_comic_page(const std::filesystem::path&, std::string_view format) {
    return std::unexpected(fmt::format("reading comics ({}) is not available yet", format));
}

std::expected<PageImage, std::string> enlarge_comic_page(std::string, std::uint32_t) {
    return std::unexpected(std::string("enlarging comic pages is not available yet"));
}

}  // namespace orvel::formats
