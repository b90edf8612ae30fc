#pragma once
// The format-neutral record of a converted book: metadata, chapters as body markup and the
// image files. Converters fill it; write_epub writes it as an EPUB 3 file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::formats {

// Written when a record has no language.
inline constexpr std::string_view DEFAULT_LANGUAGE = "und";
// The largest local image file a document can pull into its book.
inline constexpr std::uint64_t MAX_LOCAL_IMAGE_BYTES = 31'457'280;

// A table-of-contents entry inside a chapter: the element with this id.
struct EpubAnchor {
    std::string title;
    std::string id;
};

struct EpubChapter {
    std::string title;  // empty or blank: no table-of-contents entry
    std::string html;   // what goes between the body tags, inserted unchanged
    std::vector<EpubAnchor> anchors;  // entries after the chapter's own, in order
};

struct EpubImage {
    std::string name;        // file name in the image folder; markup refers to "img/" + name
    std::string data;        // the file's bytes
    std::string media_type;  // empty: taken from the name's extension
};

struct EpubContent {
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> language;
    std::optional<std::string> series;
    std::optional<double> series_index;  // written only together with series
    std::optional<std::string> cover;    // the name of one of the images
    std::vector<EpubChapter> chapters;
    std::vector<EpubImage> images;  // names unique within the record
};

}  // namespace orvel::formats
