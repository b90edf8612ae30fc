#pragma once
// MOBI-family markup (old MOBI page streams and KF8 documents) cleaned, split into chapters
// and its image references pointed at the book's images.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/convert/epub_content.h"

namespace orvel::formats {

// A page break of an old MOBI stream after the break tags are rewritten; pages are cut at it.
inline constexpr std::string_view PAGEBREAK_MARKER = "<!--orvel-pagebreak-->";
// Visible characters above which one chapter source is cut at paragraph ends.
inline constexpr std::size_t LONG_CHAPTER_CHARS = 60000;
// Visible characters gathered before a cut.
inline constexpr std::size_t PART_TARGET_CHARS = 40000;
// The longest block text that names a part without a heading.
inline constexpr std::size_t MAX_BLOCK_TITLE_CHARS = 80;

// A 1-based image index to an image name; the first use of an index adds the image to the book.
using ImageResolver = std::function<std::optional<std::string>(std::uint64_t)>;

// Head, script and style blocks, the html, body, mbp:*, guide and reference tags, XML prologs
// and doctypes removed, then the Kindle-only attributes (aid, data-AmznRemoved*, data-AmznPageBreak).
std::string strip_mobi_markup(std::string_view markup);

// recindex img tags rebuilt as <img src="img/NAME" alt=""/> and kindle:embed references
// replaced by "img/NAME"; references without an image disappear.
std::string rewrite_mobi_images(std::string_view markup, const ImageResolver& resolve);

// Two or more "<html" starts: one chapter per document. Otherwise the text is one stream cut at
// page breaks, or at h1/h2 headings when it holds fewer than two pages. Never fails.
std::vector<EpubChapter> build_mobi_chapters(std::string_view text, const std::vector<std::string>& flows,
                                             const ImageResolver& resolve);

// A base-32 number of the digits 0-9 and A-V in either case; nothing for any other character
// or past 64 bits.
std::optional<std::uint64_t> parse_base32(std::string_view digits);

}  // namespace orvel::formats
