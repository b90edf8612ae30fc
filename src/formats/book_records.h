#pragma once
// The records that describe a loaded book to the interface.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::formats {

// One chapter of a plain-text book: lines separated by "\n". The title may be a bare number.
// The text is a slice of the book's whole text, which its owner keeps (TextBook::text).
struct TextChapter {
    std::string title;
    std::string_view text;
};

// A plain-text book: its whole decoded text, held once, and the chapters cut from it.
struct TextBook {
    std::shared_ptr<const std::string> text;
    std::vector<TextChapter> chapters;  // never empty; views into *text
};

// One line of a table of contents.
struct TocEntry {
    std::string title;
    std::size_t chapter = 0;            // spine index
    std::optional<std::string> anchor;  // fragment inside the chapter, without "#"
    std::size_t level = 0;              // 0 for top-level entries
};

// One chapter's markup; `base` is the chapter's archive path for an EPUB.
struct ChapterContent {
    std::string html;
    std::optional<std::string> base;
};

// Presentation hints of an EPUB.
struct BookLayout {
    bool fixed = false;
    bool rtl = false;
    std::string spread = "auto";
    std::vector<std::string> page_spreads;
    bool vertical = false;
    std::optional<std::string> language;
    bool image_only = false;
};

// JSON objects with the keys in the order the interface expects.
nlohmann::ordered_json toc_entry_json(const TocEntry& entry);
nlohmann::ordered_json toc_json(const std::vector<TocEntry>& toc);
nlohmann::ordered_json chapter_content_json(const ChapterContent& content);
nlohmann::ordered_json book_layout_json(const BookLayout& layout);

}  // namespace orvel::formats
