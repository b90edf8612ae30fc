#pragma once
// The converters read files: a harness's input becomes one in memory, opened through /proc.
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvel::fuzz {

// The path of a file holding exactly the input; nothing when it cannot be written.
inline std::optional<std::string> input_file(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("fuzz-input", 0);
    // Named through this process, not "self": a child it starts reads the same file.
    static const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return std::nullopt;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return std::nullopt;
    return path;
}

}  // namespace orvel::fuzz
