#pragma once
// The parsed EPUB package: spine, table of contents, cover and layout facts.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/book_records.h"
#include "formats/epub/container.h"

namespace orvel::formats {

struct EpubPackage {
    EpubMetadata metadata;
    std::vector<std::string> chapters;  // archive paths in spine order; never empty
    std::vector<TocEntry> toc;
    std::string spread = "auto";
    std::vector<std::string> page_spreads;  // one per chapter: "left", "right", "center" or ""
    std::optional<std::string> language;
    bool fixed = false;
    bool rtl = false;
    bool vertical = false;
    bool image_only = false;
    std::optional<std::string> cover;  // archive path of the cover image

    BookLayout layout() const;
};

struct ManifestItem {
    std::string path;
    std::string media_type;  // lower-cased
    std::string properties;  // lower-cased
    std::string fallback;    // the id of the item to show where this one cannot be, or empty
};

struct Manifest {
    std::vector<std::string> ids;  // document order; a repeated id stands twice
    std::unordered_map<std::string, ManifestItem> items;

    const ManifestItem* find(std::string_view id) const;
};

using ChapterIndexMap = std::unordered_map<std::string, std::size_t>;

std::expected<EpubPackage, std::string> parse_epub(const util::ZipArchive& archive);

// An archive path for a link found in the document at `base_path`.
std::string resolve_href(std::string_view base_path, std::string_view href);

// The chapter and anchor a link points at, or nothing when it leaves the spine.
std::optional<std::pair<std::size_t, std::optional<std::string>>> toc_target(std::string_view base_path,
                                                                              std::string_view href,
                                                                              const ChapterIndexMap& chapters);

// Tables of contents from a navigation document and an NCX (their paths and texts).
std::vector<TocEntry> nav_toc(std::string_view nav_path, std::string_view nav_text, const ChapterIndexMap& chapters);
std::vector<TocEntry> ncx_toc(std::string_view ncx_path, std::string_view ncx_text, const ChapterIndexMap& chapters);

// Layout helpers.
std::vector<std::string> stylesheet_paths(const Manifest& manifest);
bool declares_vertical_writing(std::string_view css);

// A file name that ends in a picture's extension.
bool is_image_name(std::string_view name);

}  // namespace orvel::formats
