#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace orvel::util {

// Asks the kernel to back a large, not yet touched buffer with huge pages: a long list's
// buffers (tens of megabytes) then take a few dozen page faults instead of tens of thousands,
// which on a virtual machine cost more than writing the bytes. Only the whole 2 MiB pages
// inside the buffer are advised; small buffers and a refusal change nothing.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (bytes < 2 * huge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace orvel::util
