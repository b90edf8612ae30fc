// A MOBI, AZW3 or PRC book converted from its bytes: the Palm database and record 0's headers,
// EXTH, the text records, flows, links and images. A book that cannot be read fails with a
// "convert: " text, or as protected; any other failure text is a fault.
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/convert/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The converter reads a file: the input becomes one in memory, opened through /proc.
    static const int fd = memfd_create("fuzz-mobi", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    auto book = orvel::formats::convert_mobi(path);
    if (!book && !book.error().starts_with("convert: ") && book.error() != "drm protected") std::abort();
    return 0;
}
