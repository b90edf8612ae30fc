#pragma once
// FictionBook 2 books: the document text of a plain or zipped file, its title-info metadata,
// its body markup as XHTML, and the whole book as a conversion record.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/convert/epub_content.h"
#include "util/markup.h"

namespace orvel::formats {

struct Fb2Metadata {
    std::optional<std::string> title;
    std::optional<std::string> author;  // up to three names joined by ", "
    std::optional<std::string> series;
    std::optional<double> series_index;
    std::optional<std::string> language;
    std::optional<std::string> cover;  // the cover picture's id, leading "#" removed
};

// The largest base64 text of one picture; a longer binary block is left out.
inline constexpr std::size_t MAX_FB2_BINARY_CHARS = 48u * 1024 * 1024;

// The decoded text of an FB2 file: the XML itself, or the first ".fb2" entry of a ZIP archive
// ("unsupported file" without one). Read errors come back as the system's or the archive's text.
std::expected<std::string, std::string> read_fb2_document(const std::filesystem::path& path);

// The text the scanner tokenises: up to and including the first "</description>", else the
// first 65,536 bytes cut back to a character start.
std::string_view fb2_head(std::string_view text);

// Title, authors, series, language and cover from the title-info block. Never fails.
Fb2Metadata read_fb2_metadata(const std::vector<util::MarkupToken>& tokens);

using Fb2PictureMap = std::unordered_map<std::string, std::string>;  // binary id -> image name

// The index of the end tag matching the start tag at i (i itself for other tokens; the last
// token when the markup ends first).
std::size_t find_matching_end(const std::vector<util::MarkupToken>& tokens, std::size_t i);

// (start, end) of every section that stands in no other element of [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> top_level_sections(const std::vector<util::MarkupToken>& tokens,
                                                                    std::size_t begin, std::size_t end);

// The XHTML of the tokens [begin, end). Never fails; one pass with an explicit stack.
std::string fb2_body_to_html(const std::vector<util::MarkupToken>& tokens, std::size_t begin, std::size_t end,
                             const Fb2PictureMap& pictures);

}  // namespace orvel::formats
