#pragma once
// Word documents (DOCX packages) as books: title and author from the core properties, the body
// rendered as paragraphs, headings, lists, flattened tables and pictures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "formats/convert/epub_content.h"
#include "util/markup.h"
#include "util/zip.h"

namespace orvel::formats {

struct DocxMetadata {
    std::optional<std::string> title;
    std::optional<std::string> author;
};

using HeadingStyleMap = std::unordered_map<std::string, std::uint8_t>;
using ListKindMap = std::unordered_map<std::string, bool>;  // numbering id -> bullet
using RelationshipMap = std::unordered_map<std::string, std::string>;

struct DocxParagraph {
    std::string html;
    std::optional<std::pair<std::string, std::uint8_t>> list;  // (numbering id, level)
    std::uint8_t heading = 0;
};

struct DocxTable {
    std::string html;
};

using DocxBlock = std::variant<DocxParagraph, DocxTable>;

// The largest body markup a document may expand to (deep list levels multiply the markup).
inline constexpr std::size_t MAX_DOCX_BODY_BYTES = 512ull * 1024 * 1024;

// The picture bytes one book may hold; pictures past it (and any over MAX_LOCAL_IMAGE_BYTES)
// are skipped like unreadable ones.
inline constexpr std::uint64_t MAX_DOCX_IMAGE_BYTES = 256ull * 1024 * 1024;

// An entry by its exact name as UTF-8 text; nothing when missing, unreadable or not UTF-8.
std::optional<std::string> read_docx_part(const util::ZipArchive& package, std::string_view name);
// Like read_docx_part, but says why: the reader's error, or "not UTF-8".
std::expected<std::string, std::string> read_docx_part_checked(const util::ZipArchive& package, std::string_view name);

// The value of the attribute "val" of a start tag.
std::optional<std::string_view> val_attribute(const util::MarkupToken& token);
// "false" and "0" are off; every other value is on.
bool is_on_value(std::string_view value);

DocxMetadata read_docx_metadata(const util::ZipArchive& package);

HeadingStyleMap read_heading_styles(const std::vector<util::MarkupToken>& tokens);
ListKindMap read_list_kinds(const std::vector<util::MarkupToken>& tokens);
RelationshipMap read_relationships(const std::vector<util::MarkupToken>& tokens);

// The document walk: fed the document's tokens in order, in as many slices as the caller likes.
class DocxWalker {
public:
    DocxWalker(const util::ZipArchive& package, const HeadingStyleMap& styles, const RelationshipMap& rels);
    void feed(const std::vector<util::MarkupToken>& tokens);
    std::vector<DocxBlock> blocks;
    std::vector<EpubImage> images;

private:
    void picture(const util::MarkupToken& t);
    void paragraph_style(std::string_view v);

    const util::ZipArchive& package_;
    const HeadingStyleMap& styles_;
    const RelationshipMap& rels_;
    std::optional<DocxParagraph> para_;
    bool bold_ = false, italic_ = false, underline_ = false;
    bool in_rpr_ = false, in_text_ = false;
    unsigned table_depth_ = 0;
    std::string table_;
    std::unordered_map<std::string, std::string> image_cache_;
    std::uint64_t image_bytes_ = 0;
};

std::pair<std::vector<DocxBlock>, std::vector<EpubImage>> walk_docx_document(
    const std::vector<util::MarkupToken>& tokens, const util::ZipArchive& package, const HeadingStyleMap& styles,
    const RelationshipMap& rels);

// The chapters; nothing when their markup would pass `limit` bytes.
std::optional<std::vector<EpubChapter>> assemble_docx_chapters(const std::vector<DocxBlock>& blocks,
                                                               const ListKindMap& kinds,
                                                               std::size_t limit = MAX_DOCX_BODY_BYTES);

// The whole book; fails with the file's or the archive reader's error, with "unsupported file"
// without a readable document part, or when the document is too large or too complex.
std::expected<EpubContent, std::string> convert_docx_package(const util::ZipArchive& package,
                                                             const std::filesystem::path& path);

}  // namespace orvel::formats
