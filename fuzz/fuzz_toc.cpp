// Navigation documents and NCX files on their own, against a small spine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/epub/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    orvel::formats::ChapterIndexMap chapters;
    chapters["OEBPS/ch1.xhtml"] = 0;
    chapters["OEBPS/ch2.xhtml"] = 1;
    (void)orvel::formats::nav_toc("OEBPS/nav.xhtml", text, chapters);
    (void)orvel::formats::ncx_toc("OEBPS/toc.ncx", text, chapters);
    (void)orvel::formats::declares_vertical_writing(text);
    return 0;
}
