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

// The largest body markup a document may expand to (deep list levels multiply the markup). The
// walk counts it as it goes and stops at the cap.
inline constexpr std::size_t MAX_DOCX_BODY_BYTES = 256ull * 1024 * 1024;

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

// Builds the chapters from the blocks as the walk yields them, so no block is kept: a level-1
// heading starts a chapter, list items open and close their lists by level. Past `limit`
// bytes of markup (chapters, their records and the one being built) it takes nothing more.
class DocxAssembler {
public:
    explicit DocxAssembler(const ListKindMap& kinds, std::size_t limit = MAX_DOCX_BODY_BYTES);
    void add(const DocxBlock& block);
    // Whether `extra` more bytes still fit, and whether the cap was passed.
    bool fits(std::size_t extra) const { return !over_ && held_bytes() + extra <= limit_; }
    bool over() const { return over_; }
    void refuse() { over_ = true; }
    std::size_t held_bytes() const { return written_ + body_.size(); }
    // The chapters; nothing when the cap was passed.
    std::optional<std::vector<EpubChapter>> finish();

private:
    enum class Kind { None, Bullet, Ordered };
    void close_list();
    void paragraph(const DocxParagraph& p);
    void list_item(const DocxParagraph& p);

    const ListKindMap& kinds_;
    std::size_t limit_;
    std::vector<EpubChapter> chapters_;
    std::string title_, body_;
    std::size_t written_ = 0;  // bytes of the chapters already finished
    Kind open_ = Kind::None;
    unsigned open_level_ = 0;
    bool over_ = false;
};

// The document walk: fed the document's tokens in order, in as many slices as the caller likes;
// every finished block goes to the assembler. Once the assembler is full the walk stops.
class DocxWalker {
public:
    DocxWalker(const util::ZipArchive& package, const HeadingStyleMap& styles, const RelationshipMap& rels,
               DocxAssembler& out);
    void feed(const std::vector<util::MarkupToken>& tokens);
    bool over_budget() const { return out_.over(); }
    std::vector<EpubImage> images;

private:
    void start_tag(const util::MarkupToken& t);
    void end_tag(std::string_view name);
    void picture(const util::MarkupToken& t);
    void paragraph_style(std::string_view v);
    void check_budget();

    const util::ZipArchive& package_;
    const HeadingStyleMap& styles_;
    const RelationshipMap& rels_;
    DocxAssembler& out_;
    std::optional<DocxParagraph> para_;
    bool bold_ = false, italic_ = false, underline_ = false;
    bool in_rpr_ = false, in_text_ = false;
    unsigned table_depth_ = 0;
    std::string table_;
    std::unordered_map<std::string, std::string> image_cache_;
    std::uint64_t image_bytes_ = 0;
};

// The chapters of a list of blocks; nothing when their markup would pass `limit` bytes.
std::optional<std::vector<EpubChapter>> assemble_docx_chapters(const std::vector<DocxBlock>& blocks,
                                                               const ListKindMap& kinds,
                                                               std::size_t limit = MAX_DOCX_BODY_BYTES);

// The whole book; fails with the file's or the archive reader's error, with "unsupported file"
// without a readable document part, or when the document is too large or too complex.
std::expected<EpubContent, std::string> convert_docx_package(const util::ZipArchive& package,
                                                             const std::filesystem::path& path,
                                                             std::size_t limit = MAX_DOCX_BODY_BYTES);

}  // namespace orvel::formats
