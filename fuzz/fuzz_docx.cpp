// A DOCX package held in memory converted: styles, numbering, relationships, the document walk
// with its budget, pictures.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/docx/docx_book.h"
#include "util/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = orvel::util::ZipArchive::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!archive) return 0;
    // A small budget keeps each run short; the cap's own paths are what matter here.
    (void)orvel::formats::convert_docx_package(*archive, "fuzz.docx", 16u << 20);
    return 0;
}
