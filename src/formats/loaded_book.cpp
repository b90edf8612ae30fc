/*
 * Answers a reader's questions about an opened book: a chapter's HTML, the table of contents, the
 * number of chapters and their sizes. Functions taking a LoadedBook ask which kind it holds; an
 * EPUB is served from its package and archive, a text book from chapters in memory, and other
 * kinds get an error or an empty result. One chapter index means the same chapter in all of them.
 * Archive access happens under the archive's mutex.
 */
#include "formats/loaded_book.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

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
        // Without a further line feed nl is npos, and substr then takes the whole rest as the last
        // line. Trimming also drops the carriage return of a CRLF ending.
        const auto line = util::trim_ws(rest.substr(0, nl));
        if (!line.empty()) {
            // Only the first non-blank line can be the heading. With title "Chapter 1", the text
            // "Chapter 1\nIt rained." gives an h2 and one paragraph; a title that is not in the
            // text is not added.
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

// Removes the control characters that XHTML cannot carry: every C0 control but tab, line
// feed and carriage return, U+0000 among them. They would show as nothing and cost six bytes
// each in the answer's JSON.
void drop_control_characters(std::string& s) {
    auto unfit = [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below
        // 0x20, so accented letters would be deleted without this cast.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
    };
    auto first = std::find_if(s.begin(), s.end(), unfit);
    if (first != s.end()) s.erase(std::remove_if(first, s.end(), unfit), s.end());
}

}  // namespace

std::expected<std::string, std::string> read_epub_entry(const EpubBook& book, std::string_view path,
                                                        std::uint64_t limit) {
    std::lock_guard lock(book.archive->mutex());
    return util::read_zip_entry(*book.archive, path, limit);
}

std::expected<ChapterContent, std::string> chapter_content(const LoadedBook& book, std::size_t index) {
    if (const auto* epub = book.epub()) {
        if (index >= epub->package.chapters.size()) return std::unexpected(std::string("chapter out of range"));
        const std::string& path = epub->package.chapters[index];
        auto bytes = read_epub_entry(*epub, path, k_epub_chapter_limit);
        if (!bytes) {
            // The case is recognised by the start of the archive reader's message, so a change to
            // that wording must be made here too. Shifting by 20 turns bytes into MiB: 33,554,432
            // becomes 32.
            if (bytes.error().starts_with("entry too large"))
                return std::unexpected(fmt::format("chapter too large: {} (over {} MiB)", path, k_epub_chapter_limit >> 20));
            return std::unexpected(bytes.error());
        }
        std::string_view view = *bytes;
        if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
        // Valid text without a byte order mark is moved, which avoids copying a chapter of up to
        // 32 MiB. In the other cases a new string is built from the view, which still points into
        // bytes.
        std::string html = view.size() == bytes->size() && util::is_valid_utf8(view) ? std::move(*bytes) : util::to_valid_utf8(view);
        drop_control_characters(html);
        return ChapterContent{std::move(html), path};
    }
    if (const auto* text = book.text()) {
        if (index >= text->chapters.size()) return std::unexpected(std::string("chapter out of range"));
        std::string html = text_chapter_html(text->chapters[index]);
        drop_control_characters(html);
        return ChapterContent{std::move(html), std::nullopt};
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

std::vector<std::uint64_t> chapter_sizes(const LoadedBook& book) {
    std::vector<std::uint64_t> out;
    if (const auto* epub = book.epub()) {
        const auto& chapters = epub->package.chapters;
        out.reserve(chapters.size());
        // One lock covers the whole loop, so the lookups go straight to the archive and not
        // through read_epub_entry, which locks for itself.
        std::lock_guard lock(epub->archive->mutex());
        for (const auto& path : chapters) {
            const auto index = util::find_zip_entry(*epub->archive, path);
            // A missing entry still takes a slot, so that position i in the result stays chapter
            // i.
            out.push_back(index ? epub->archive->entry_size(*index).value_or(0) : 0);
        }
    } else if (const auto* text = book.text()) {
        out.reserve(text->chapters.size());
        for (const auto& c : text->chapters) out.push_back(c.text.size());
    }
    return out;
}

}  // namespace orvel::formats
