// Any ZIP archive: names, sizes and bounded reads of every entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/zip.h"

// Opens the input as an archive held in memory and, for at most its first 64 entries, takes name
// and size, looks the name up again and reads the content with a limit of 1 << 20.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = orvel::util::ZipArchive::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!archive) return 0;
    const std::size_t n = std::min<std::size_t>(archive->entry_count(), 64);
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = archive->entry_name(i);
        (void)archive->entry_size(i);
        (void)orvel::util::find_zip_entry(*archive, name);
        (void)orvel::util::read_zip_entry_at(*archive, i, 1 << 20);
    }
    return 0;
}
