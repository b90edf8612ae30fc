#pragma once
// Markdown files as books: front matter, chapters at level-1 headings, rendering through
// cmark-gfm's parse tree into the HTML forms the books use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/convert/epub_content.h"
#include "util/bounded_child.h"

namespace orvel::formats {

// The largest Markdown file a book is made from.
inline constexpr std::uint64_t MAX_MARKDOWN_BYTES = 16ull * 1024 * 1024;
// How deep quotes, lists and brackets may nest, and how wide a table may be, before the text is
// flattened: the markers past it are dropped, the brackets escaped, the table left as text.
inline constexpr std::size_t MAX_MARKDOWN_NESTING = 100;
// The deep nesting the parser may be asked to build: quote, list and bracket levels past the
// third, summed over the lines.
inline constexpr std::size_t MAX_MARKDOWN_UNITS = 100'000;
// The table cells it may be asked to build (rows times their table's columns).
inline constexpr std::size_t MAX_MARKDOWN_TABLE_CELLS = 2'000'000;

// The text with its nesting flattened; nothing when it would still cost more than `max_units`.
std::optional<std::string> bound_markdown(std::string_view text, std::size_t max_units = MAX_MARKDOWN_UNITS);

struct FrontMatter {
    std::vector<std::pair<std::string, std::string>> entries;  // keys trimmed and ASCII lower-cased
    std::string body;
    // The value of the first entry with this key.
    std::optional<std::string> get(std::string_view key) const;
};

struct MarkdownChapter {
    std::string title;     // empty for text before the first heading
    std::string markdown;  // the chapter's lines as in the body, line ends kept
};

struct MarkdownMetadata {
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<double> volume;
};

// A block between a leading "---" and the next line feed followed by "---".
FrontMatter read_markdown_front_matter(std::string_view text);
// "key: value" with the key lower-cased and the value stripped of white space and quotes.
std::optional<std::pair<std::string, std::string>> parse_front_matter_line(std::string_view line);
// The text of the first line that begins with "# ", trailing "#" removed.
std::optional<std::string> markdown_title(std::string_view text);
// Chapters at lines that begin with "# " outside code fences; never empty.
std::vector<MarkdownChapter> split_markdown_chapters(std::string_view body);
// Each chapter rendered on its own, in a child process bounded by `limits` (cmark-gfm has
// inputs that cost it far more than their size); local images are added to `images`. Nothing
// when the child ran past its limits.
std::optional<std::vector<EpubChapter>> render_markdown_chapters(const std::vector<MarkdownChapter>& chapters,
                                                                 const std::filesystem::path& base,
                                                                 std::vector<EpubImage>& images,
                                                                 const util::ChildLimits& limits = {});
// One chapter's Markdown as HTML, before its images are embedded.
std::string render_markdown_html(std::string_view markdown);
// Title, author, series and volume for the library, from the file's first 262,144 bytes.
MarkdownMetadata read_markdown_metadata(std::string_view bytes);

}  // namespace orvel::formats
