// An EPUB held in memory: container, package document, spine, table of contents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/epub/package.h"
#include "util/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = orvel::util::ZipArchive::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!archive) return 0;
    (void)orvel::formats::parse_epub(*archive);
    return 0;
}
