#pragma once
// Writing files: every byte through a descriptor, and a whole file replaced so that a reader
// never sees half of it and a failed write leaves the old file as it was.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::util {

// Writes all of bytes, again after interruptions; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Whether the bytes reach the disk before the rename. Caches that are made again when lost
// skip it: a flush per thumbnail would slow the first look at a large library.
enum class FileSync { Flush, Skip };

// Replaces (or creates) the file at path with bytes: written to a fresh temporary file beside
// it, ".{name}.{random}.part", and renamed over it; the temporary is removed on failure. The
// system's error text ("... (os error N)") on failure.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                      FileSync sync = FileSync::Flush);

}  // namespace orvel::util
