// A Markdown book converted from its bytes: front matter, the nesting bounds, cmark-gfm and the renderer, the XHTML writer.
#include <cstddef>
#include <cstdint>

#include "formats/convert/convert.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = orvel::fuzz::input_file(data, size);
    if (!path) return 0;
    (void)orvel::formats::convert_markdown(*path);
    return 0;
}
