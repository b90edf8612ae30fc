// An FB2 book converted from its bytes: the XML, its sections, notes and embedded pictures.
#include <cstddef>
#include <cstdint>

#include "formats/convert/convert.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = orvel::fuzz::input_file(data, size);
    if (!path) return 0;
    (void)orvel::formats::convert_fb2(*path);
    return 0;
}
