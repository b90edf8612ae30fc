#pragma once
// The EPUB container: the archive, its package document, and the metadata the library needs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/markup.h"
#include "util/zip.h"

namespace orvel::formats {

// Markup documents of a book (package, navigation, chapters read for layout) are refused
// beyond this size.
inline constexpr std::uint64_t k_epub_document_limit = 32ull * 1024 * 1024;

struct EpubMetadata {
    std::optional<double> series_index;
    std::optional<std::string> title;   // trimmed, never empty
    std::optional<std::string> author;  // up to three creators joined with ", "
    std::optional<std::string> series;  // trimmed, never empty
};

std::expected<util::ZipArchive, std::string> open_epub_zip(const std::filesystem::path& path);

// A markup document's bytes as UTF-8 text: a byte-order mark (UTF-8 or UTF-16) decides the
// encoding and is removed, else UTF-16 recognised by its opening "<?", else the encoding the
// XML declaration names, else UTF-8 (or the detector's guess for bytes that are not UTF-8).
// Undecodable sequences become U+FFFD.
std::string markup_document_text(std::string_view bytes);

// The entry as UTF-8 text, decoded as markup_document_text does.
std::expected<std::string, std::string> read_zip_text(const util::ZipArchive& archive, std::string_view path,
                                                      std::uint64_t limit = k_epub_document_limit);

// The archive path of the package document, or "not an EPUB (no OPF)".
std::expected<std::string, std::string> find_opf_path(const util::ZipArchive& archive);

// The text of the element whose start tag stands just before `index`: every text token up to
// the first end tag of that name (or the end), nested elements included.
std::string element_text(const std::vector<util::MarkupToken>& tokens, std::size_t index, std::string_view name);

// Element texts of one token list answered without rescanning: the texts of all text tokens
// are joined once, and each element's text is a slice of that.
class ElementTexts {
public:
    explicit ElementTexts(const std::vector<util::MarkupToken>& tokens);
    std::string_view text(std::size_t index, std::string_view name) const;

private:
    const std::vector<util::MarkupToken>& tokens_;
    std::string joined_;
    std::vector<std::size_t> offsets_;  // offset in joined_ of each token's text, plus the end
    std::unordered_map<std::string_view, std::vector<std::size_t>> end_tags_;  // name -> token indices
};

EpubMetadata read_epub_metadata(const std::vector<util::MarkupToken>& tokens);

// Scan metadata of one EPUB file: the scanner's entry point.
std::expected<EpubMetadata, std::string> read_epub_meta(const std::filesystem::path& path);

}  // namespace orvel::formats
