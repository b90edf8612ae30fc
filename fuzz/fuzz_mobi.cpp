// A MOBI, AZW3 or PRC book converted from its bytes: the Palm database and record 0's headers,
// EXTH, the text records, flows, links and images. A book that cannot be read fails with a
// "convert: " text, or as protected; any other failure text is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/convert/convert.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = orvel::fuzz::input_file(data, size);
    if (!path) return 0;
    auto book = orvel::formats::convert_mobi(*path);
    if (!book && !book.error().starts_with("convert: ") && book.error() != "drm protected") std::abort();
    return 0;
}
