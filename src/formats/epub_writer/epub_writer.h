#pragma once
// Writes a conversion record as an EPUB 3 file. The same record and identifier always give the
// same bytes: entry order, names, methods and timestamps are fixed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/convert/epub_content.h"

namespace orvel::formats {

// The file name the writer gives chapter n (counted from 1), relative to the package folder.
std::string chapter_file_name(std::size_t n);

// Writes `content` to `target` with the identifier "urn:orvel:" + `identifier`. On failure the
// target may exist and be incomplete; the caller removes it.
std::expected<void, std::string> write_epub(const EpubContent& content, std::string_view identifier,
                                            const std::filesystem::path& target);

}  // namespace orvel::formats
