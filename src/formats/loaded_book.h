#pragma once
// A book opened for reading: what chapters, the table of contents, resources and pages are
// served from. Never changed once built; shared by reference counting.
#include <memory>
#include <variant>
#include <vector>

#include "formats/book_records.h"
#include "formats/epub/package.h"
#include "util/zip.h"

namespace orvel::formats {

namespace comic {
// The comic reader's state, with its page list (formats/comic/comic.h).
struct Comic;
}  // namespace comic

struct EpubBook {
    EpubPackage package;
    // The open archive; every entry read takes archive->mutex() for its duration.
    std::shared_ptr<util::ZipArchive> archive;
};

struct ComicBook {
    std::shared_ptr<comic::Comic> comic;
};

// The file itself is all a PDF needs; the viewer fetches it.
struct PdfBook {};

struct LoadedBook {
    std::variant<EpubBook, TextBook, ComicBook, PdfBook> content;

    const EpubBook* epub() const { return std::get_if<EpubBook>(&content); }
    const TextBook* text() const { return std::get_if<TextBook>(&content); }
    const ComicBook* comic() const { return std::get_if<ComicBook>(&content); }
    bool is_pdf() const { return std::holds_alternative<PdfBook>(content); }
};

// Chapters larger than this are refused with "chapter too large: {path} (over 32 MiB)".
inline constexpr std::uint64_t k_epub_chapter_limit = 32ull * 1024 * 1024;

// One entry of an EPUB's archive, read under the archive's lock.
std::expected<std::string, std::string> read_epub_entry(const EpubBook& book, std::string_view path,
                                                        std::uint64_t limit = util::k_zip_entry_limit);

// Chapter `index` of an EPUB or text book, as the reader shows it, without the control
// characters XHTML cannot carry. Fails with "chapter out of range" past the chapters and
// "not a text book" for a comic or PDF.
std::expected<ChapterContent, std::string> chapter_content(const LoadedBook& book, std::size_t index);

// The table of contents: the package's for an EPUB, one entry per chapter for a text book.
std::vector<TocEntry> book_toc(const LoadedBook& book);
std::size_t chapter_count(const LoadedBook& book);
// How much each chapter holds, for placing a position in the whole book: an EPUB chapter's
// declared size in the archive (0 when it is missing), a text chapter's length. Empty for a
// comic or PDF.
std::vector<std::uint64_t> chapter_sizes(const LoadedBook& book);

}  // namespace orvel::formats
