#pragma once
// Opening a catalogued book by its format.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "formats/loaded_book.h"

namespace orvel::core {
struct Folders;
}

namespace orvel::formats {

// What the loader reads of a book record.
struct BookFile {
    std::string id;
    std::filesystem::path path;
    std::string format;  // lower-case format word as stored
};

// EPUB is opened directly, plain text split in memory, PDF handed on, the convertible
// formats read through their converted EPUB, anything else given to the comic reader.
// Runs on the caller's thread and takes no lock of the shared state.
std::expected<std::shared_ptr<LoadedBook>, std::string> load_book(const core::Folders& folders, const BookFile& book);

// True exactly for "md", "html", "docx", "mobi" and "fb2".
bool is_convertible_format(std::string_view format);

// An EPUB file opened and parsed into a loaded book.
std::expected<std::shared_ptr<LoadedBook>, std::string> load_epub_file(const std::filesystem::path& path);

// The readers behind the other branches, provided by the conversion and comic readers.
// The path of the up-to-date converted EPUB of a convertible book.
std::expected<std::filesystem::path, std::string> ensure_converted_epub(const core::Folders& folders,
                                                                        const BookFile& book);
// A comic archive or image folder; rejects other formats with "not a comic format: {}".
std::expected<std::shared_ptr<comic::Comic>, std::string> load_comic(const std::filesystem::path& path,
                                                                    std::string_view format,
                                                                    const std::filesystem::path& page_cache);

}  // namespace orvel::formats
