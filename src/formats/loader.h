#pragma once
// Opening a catalogued book by its format.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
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
// Page `index` of a loaded comic: "page out of range" past its pages.
std::expected<std::string, std::string> read_comic_page(const comic::Comic& comic, std::uint64_t index);
// The name of page `index` in reading order; nothing past the pages.
std::optional<std::string> comic_page_name(const comic::Comic& comic, std::uint64_t index);
// The first page of a comic file or image folder, read straight from it without extraction.
std::expected<std::string, std::string> read_first_comic_page(const std::filesystem::path& path,
                                                              std::string_view format);

// Which comic reader this build has: 0 for none. A no-cover verdict for a comic records it,
// so that comics found without a cover by an earlier reader are looked at again.
int comic_reader_generation();

// A comic page at a requested width: the page as it is when it is wide enough, otherwise
// enlarged and encoded as a JPEG.
struct PageImage {
    std::string bytes;
    std::string content_type;
    bool enlarged = false;
};
std::expected<PageImage, std::string> enlarge_comic_page(std::string page, std::uint32_t width);

}  // namespace orvel::formats
