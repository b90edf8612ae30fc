/*
 * Turns a book into an ordered list of titled plain-text chapters. load_chapter_texts hands
 * book_chapter_texts to the blocking pool and waits on a future for the list or an error text. The
 * book's format picks the path: EPUB items are converted from markup, text chapters are tidied
 * line by line, and PDF pages come from the caller in groups. The text helpers at the end cut a
 * chapter at a reading position and clean up lines.
 */
#include "ai/book_text.h"

#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <unordered_map>

#include "ai/runs.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "formats/book_cache.h"
#include "formats/loaded_book.h"
#include "util/markup.h"
#include "util/unicode.h"

namespace orvel::ai {
namespace {

constexpr std::size_t k_pdf_group = 10;

// Indexes count from 0 but titles from 1, so index 0 gives n = "1".
std::string numbered_title(std::size_t index) {
    return app::translate_with("ai.chapterN", {{"n", std::to_string(index + 1)}});
}

std::vector<ChapterText> epub_chapter_texts(const formats::EpubBook& epub) {
    // The first entry that points at an item names it; later ones (sections inside it) do not.
    std::unordered_map<std::size_t, std::string> titles;
    for (const auto& entry : epub.package.toc) titles.try_emplace(entry.chapter, entry.title);

    std::vector<ChapterText> out;
    out.reserve(epub.package.chapters.size());
    std::string current;
    for (std::size_t i = 0; i < epub.package.chapters.size(); ++i) {
        // read_epub_entry holds the archive's lock for this one item only.
        std::string text;
        // An item that yields no bytes still adds an entry with empty text. Skipping it would
        // shift the later chapters, and their positions are the chapter indexes used by `Upto` and
        // the cache keys.
        if (auto bytes = formats::read_epub_entry(epub, epub.package.chapters[i], formats::k_epub_chapter_limit)) {
            const std::string markup = util::is_valid_utf8(*bytes) ? std::move(*bytes) : util::to_valid_utf8(*bytes);
            text = util::html_block_text(markup);
        }
        // A chapter split over several files keeps the title of its first file.
        if (auto it = titles.find(i); it != titles.end()) current = it->second;
        // With toc titles for items 0 and 3 only, items 1 and 2 repeat the title of item 0. Items
        // before the first titled one, or after an entry with an empty title, get a numbered
        // title.
        out.push_back({current.empty() ? numbered_title(i) : current, std::move(text)});
    }
    return out;
}

std::vector<ChapterText> pdf_chapter_texts(const std::vector<std::string>& pages) {
    std::vector<ChapterText> out;
    for (std::size_t first = 0; first < pages.size(); first += k_pdf_group) {
        // The last group may be short: with 23 pages the groups start at 0, 10 and 20, and the
        // last holds min(10, 3) = 3 pages.
        const std::size_t count = std::min(k_pdf_group, pages.size() - first);
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += '\n';
            text += pages[first + i];
        }
        // The range is 1-based and inclusive, so first = 20 and count = 3 give "21" and "23".
        out.push_back({app::translate_with("ai.pageRange", {{"from", std::to_string(first + 1)},
                                                            {"to", std::to_string(first + count)}}),
                       std::move(text)});
    }
    return out;
}

}  // namespace

ChapterTexts book_chapter_texts(core::Core& core, std::string_view book_id,
                                const std::optional<std::vector<std::string>>& pages) {
    // Declared outside the try block because `book` below refers into it and must not outlive it.
    formats::CachedBook cached;
    try {
        // Only a Failure becomes an error value here; other exceptions pass to the caller, which
        // for the pool task means the handlers in load_chapter_texts.
        cached = formats::load_book_cached(core, book_id);
    } catch (const Failure& e) {
        return std::unexpected(std::string(e.what()));
    }
    const formats::LoadedBook& book = *cached.loaded;
    if (const auto* epub = book.epub()) return epub_chapter_texts(*epub);
    if (const auto* text = book.text()) {
        std::vector<ChapterText> out;
        out.reserve(text->chapters.size());
        for (const auto& chapter : text->chapters) out.push_back({chapter.title, tidy_lines(chapter.text)});
        return out;
    }
    if (book.is_pdf() && pages) return pdf_chapter_texts(*pages);
    return std::vector<ChapterText>{};
}

ChapterTexts load_chapter_texts(core::Core& core, const AiRequest& request) {
    auto promise = std::make_shared<std::promise<ChapterTexts>>();
    auto result = promise->get_future();
    try {
        // The id and the pages are copied into the task, while `core` is held by reference and has
        // to outlive it.
        app::spawn_blocking([&core, promise, book_id = request.bookId, pages = request.pages] {
            try {
                promise->set_value(book_chapter_texts(core, book_id, pages));
            } catch (const std::exception& e) {
                // Exceptions become error values because the caller is blocked on the future until
                // it gets one.
                promise->set_value(std::unexpected(std::string(e.what())));
            } catch (...) {
                promise->set_value(std::unexpected(std::string("unknown fault while reading the book")));
            }
        });
        // A task the pool drops unrun (at shutdown) breaks the promise; get() then throws.
        return result.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

ChapterTexts load_chapter_texts(AiRun& run, const AiRequest& request) { return load_chapter_texts(run.core, request); }

std::string text_upto_ratio(std::string_view text, double ratio) {
    if (!(ratio > 0)) return {};  // NaN included
    const std::size_t n = util::char_count(text);
    if (ratio >= 1) return std::string(text);
    // The ratio is now strictly between 0 and 1, so k stays within 0 to n and the cast is in
    // range. Five characters at 0.5 give 2.5, rounded to 3.
    const double k = std::round(ratio * static_cast<double>(n));  // halves away from zero
    return std::string(util::take_chars(text, static_cast<std::size_t>(k)));
}

std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // With `<=`, a text that ends in "\n" gets one more pass over an empty line, which is dropped.
    // The loop still ends, since `from` moves past the size after the last line.
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::trim_ws(line);
        if (!line.empty()) {
            // The separator goes in only between kept lines, so the result neither starts nor ends
            // with "\n": " a \r\n\n b" becomes "a\nb".
            if (!out.empty()) out += '\n';
            out.append(line);
        }
        from = end + 1;
    }
    return out;
}

}  // namespace orvel::ai
