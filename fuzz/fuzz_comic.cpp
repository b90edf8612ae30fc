// A comic archive's page list: ZIP entry names in every encoding, and 7z and RAR headers through
// libarchive, chosen by the first byte.
#include <cstddef>
#include <cstdint>

#include "formats/comic/page_list.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr const char* k_formats[] = {"cbz", "cb7", "cbr"};
    const char* format = k_formats[data[0] % 3];
    auto path = orvel::fuzz::input_file(data + 1, size - 1);
    if (!path) return 0;
    (void)orvel::formats::comic::list_comic_pages(*path, format);
    return 0;
}
