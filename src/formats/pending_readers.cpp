// Stand-ins for the readers that are not part of this build yet: each fails with a clear
// text instead of opening the book. The DOCX, MOBI and comic readers replace them.
#include <fmt/format.h>

#include "formats/convert/convert.h"
#include "formats/loader.h"

namespace orvel::formats {

std::expected<EpubContent, std::string> convert_mobi(const std::filesystem::path&) {
    return std::unexpected(std::string("reading mobi books is not available yet"));
}

}  // namespace orvel::formats
