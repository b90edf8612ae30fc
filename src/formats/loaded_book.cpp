#include "formats/loaded_book.h"

#include <mutex>

#include "formats/decode.h"
#include "util/markup.h"
#include "util/unicode.h"

namespace orvel::formats {

namespace {

std::string text_chapter_html(const TextChapter& chapter) {
    const std::string_view title = util::trim_ws(chapter.title);
    std::string html;
    bool first = true;
    std::string_view rest = chapter.text;
    for (;;) {
        const auto nl = rest.find('\n');
        const auto line = util::trim_ws(rest.substr(0, nl));
        if (!line.empty()) {
            const bool heading = first && line == title;
            html += heading ? "<h2>" : "<p>";
            html += util::escape_html(line);
            html += heading ? "</h2>\n" : "</p>\n";
            first = false;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return html;
}

}  // namespace

std::expected<std::string, std::string> read_epub_entry(const EpubBook& book, std::string_view path) {
    std::lock_guard lock(book.archive->mutex());
    return util::read_zip_entry(*book.archive, path);
}

std::expected<ChapterContent, std::string> chapter_content(const LoadedBook& book, std::size_t index) {
    if (const auto* epub = book.epub()) {
        if (index >= epub->package.chapters.size()) return std::unexpected(std::string("chapter out of range"));
        const std::string& path = epub->package.chapters[index];
        auto bytes = read_epub_entry(*epub, path);
        if (!bytes) return std::unexpected(bytes.error());
        std::string_view view = *bytes;
        if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
        return ChapterContent{utf8_lossy(view), path};
    }
    if (const auto* text = book.text()) {
        if (index >= text->chapters.size()) return std::unexpected(std::string("chapter out of range"));
        return ChapterContent{text_chapter_html(text->chapters[index]), std::nullopt};
    }
    return std::unexpected(std::string("not a text book"));
}

std::vector<TocEntry> book_toc(const LoadedBook& book) {
    if (const auto* epub = book.epub()) return epub->package.toc;
    std::vector<TocEntry> toc;
    if (const auto* text = book.text())
        for (std::size_t i = 0; i < text->chapters.size(); ++i) toc.push_back({text->chapters[i].title, i, std::nullopt, 0});
    return toc;
}

std::size_t chapter_count(const LoadedBook& book) {
    if (const auto* epub = book.epub()) return epub->package.chapters.size();
    if (const auto* text = book.text()) return text->chapters.size();
    return 0;
}

}  // namespace orvel::formats
