/*
 * Opens a book file by its format word and returns it as a shared LoadedBook, or an error text
 * from the step that failed. Convertible formats are first turned into an EPUB and then take the
 * same path as a real one.
 */
#include "formats/loader.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/core.h"
#include "formats/txt/text_book.h"

namespace orvel::formats {

bool is_convertible_format(std::string_view format) {
    return format == "md" || format == "html" || format == "docx" || format == "mobi" || format == "fb2";
}

std::expected<std::shared_ptr<LoadedBook>, std::string> load_epub_file(const std::filesystem::path& path) {
    auto archive = open_epub_zip(path);
    if (!archive) return std::unexpected(archive.error());
    // The archive goes into shared ownership before parsing, so the book keeps the same open
    // archive for later chapter reads.
    auto shared = std::make_shared<util::ZipArchive>(std::move(*archive));
    auto package = parse_epub(*shared);
    if (!package) return std::unexpected(package.error());
    return std::make_shared<LoadedBook>(LoadedBook{EpubBook{std::move(*package), std::move(shared)}});
}

std::expected<std::shared_ptr<LoadedBook>, std::string> load_book(const core::Folders& folders, const BookFile& book) {
    struct stat st;
    // Checked before the branches so that a missing file gives one message for every format, PDF
    // included, whose branch never opens it. Folders pass as well, which image-folder comics need.
    if (::stat(book.path.c_str(), &st) != 0) return std::unexpected(fmt::format("file not found: {}", book.path.string()));

    if (book.format == "txt") {
        auto text = read_text_book(book.path, book.id);
        if (!text) return std::unexpected(text.error());
        return std::make_shared<LoadedBook>(LoadedBook{std::move(*text)});
    }
    if (book.format == "pdf") return std::make_shared<LoadedBook>(LoadedBook{PdfBook{}});
    if (book.format == "epub") return load_epub_file(book.path);
    if (is_convertible_format(book.format)) {
        auto converted = ensure_converted_epub(folders, book);
        if (!converted) return std::unexpected(converted.error());
        return load_epub_file(*converted);
    }
    // Unknown format words end up here too, and load_comic turns them down.
    auto comic = load_comic(book.path, book.format, folders.extract / book.id);
    if (!comic) return std::unexpected(comic.error());
    return std::make_shared<LoadedBook>(LoadedBook{ComicBook{std::move(*comic)}});
}

}  // namespace orvel::formats
