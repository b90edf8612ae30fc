// Another device's sync file: whatever the reader accepts is written back byte-exact, reads
// back as the same file, and is written again as the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connect/sync/sync_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel::connect::sync;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto file = parse_sync_file(bytes);
    if (!file) return 0;
    auto written = write_sync_file(*file);
    if (!written) __builtin_trap();
    auto again = parse_sync_file(*written);
    if (!again || !(*again == *file)) __builtin_trap();
    if (write_sync_file(*again).value() != *written) __builtin_trap();
    return 0;
}
