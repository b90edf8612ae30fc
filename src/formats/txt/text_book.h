#pragma once
// Plain-text books: decoded, optionally repaired, and split into chapters at heading lines.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/book_records.h"

namespace orvel::formats {

inline constexpr std::size_t k_heading_max_chars = 50;
inline constexpr std::size_t k_short_line_chars = 11;
inline constexpr std::size_t k_preface_limit_chars = 200;
inline constexpr std::size_t k_preface_title_chars = 40;
inline constexpr std::size_t k_min_average_chars = 500;
inline constexpr std::size_t k_chapter_limit_chars = 120'000;
inline constexpr std::size_t k_chunk_chars = 40'000;
// A text file beyond this is refused rather than held in memory several times over.
inline constexpr std::uintmax_t k_text_file_max_bytes = 256ull * 1024 * 1024;

// Reads, decodes and splits one text book; the error is the system's text.
std::expected<TextBook, std::string> read_text_book(const std::filesystem::path& path, std::string_view book_id);

bool is_chapter_heading(std::string_view line);
std::string join_broken_lines(std::string_view text);
// The chapters' texts are slices of `text`, which must outlive them.
std::vector<TextChapter> split_text_chapters(std::string_view text);
// Chunks of about k_chunk_chars characters that end at line ends, as slices of `text`; a line
// longer than a chunk is cut (at white space when it has some) so that no chunk grows past
// twice the chunk size.
std::vector<std::string_view> split_text_chunks(std::string_view text);

}  // namespace orvel::formats
