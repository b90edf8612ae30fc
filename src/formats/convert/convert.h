#pragma once
// Converting Markdown, HTML, DOCX, MOBI and FB2 books into one conversion record, and the
// helpers the converters share.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/convert/epub_content.h"

namespace orvel::formats {

// Dispatches on the stored format word ("md", "html", "docx", "mobi", "fb2", compared exactly);
// anything else fails with "unsupported file: {format}". A record without chapters gets one
// empty chapter ("<p></p>").
std::expected<EpubContent, std::string> convert_document(const std::filesystem::path& path, std::string_view format);

// Points every img src that names a readable image file inside `base` (after resolving "..",
// links and percent escapes) at "img/" + its name in `images`, adding the file when its bytes
// are not there yet. Web addresses, data: addresses, absolute paths, paths that lead out of the
// folder, folders and files over MAX_LOCAL_IMAGE_BYTES stay as written. Never fails.
std::string embed_local_images(std::string_view html, const std::filesystem::path& base,
                               std::vector<EpubImage>& images);

// A file-name stem and XML id: ASCII letters, digits, "-" and "." kept, every other character
// "_"; an empty result or one that begins with "." gets an "x" in front.
std::string sanitize_resource_id(std::string_view name);

// The most chapters a converted book is written with: a document cut at tens of thousands of
// headings would pass the ZIP entry limit and make a table of contents of files.
inline constexpr std::size_t MAX_BOOK_CHAPTERS = 2000;

// Merges neighbouring chapters when there are more than `max`, into at most `max` of about the
// same size; each merged chapter keeps its table-of-contents entry as an anchor at its start.
void merge_short_chapters(std::vector<EpubChapter>& chapters, std::size_t max = MAX_BOOK_CHAPTERS);

// The largest source document a converter reads into memory.
inline constexpr std::uint64_t MAX_SOURCE_DOCUMENT_BYTES = 256ull * 1024 * 1024;

// A whole book file of at most `max_bytes`; the system's error text, or "file too large: {path}".
std::expected<std::string, std::string> read_book_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes = MAX_SOURCE_DOCUMENT_BYTES);

// The folder of a book file for its relative references: its parent, or "." without one.
std::filesystem::path book_base_folder(const std::filesystem::path& path);

// The per-format converters.
std::expected<EpubContent, std::string> convert_markdown(const std::filesystem::path& path);
std::expected<EpubContent, std::string> convert_html_book(const std::filesystem::path& path);
std::expected<EpubContent, std::string> convert_docx(const std::filesystem::path& path);
std::expected<EpubContent, std::string> convert_mobi(const std::filesystem::path& path);
std::expected<EpubContent, std::string> convert_fb2(const std::filesystem::path& path);

}  // namespace orvel::formats
