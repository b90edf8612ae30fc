/*
 * Turns a Word package into HTML chapters, a title, an author and pictures. The styles, numbering
 * and relationships become lookup maps; the document part is cut into slices, tokenized and fed to
 * the walker, which tracks the open paragraph, run and table and hands finished blocks to the
 * assembler. The assembler appends them to the current chapter and keeps the list tags balanced.
 * Both work against one byte budget: once it is passed, the assembler's flag stops the walk and
 * the conversion fails.
 */
#include "formats/docx/docx_book.h"

#include <fmt/format.h>

#include "formats/convert/convert.h"
#include "util/mime.h"
#include "util/numbers.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace fs = std::filesystem;
using util::MarkupToken;

namespace {

// The document part is tokenized in slices of about this size, so its tokens never sit in
// memory all at once.
constexpr std::size_t k_slice_bytes = 1u << 20;

// Changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters pass through and the
// length stays the same.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// White space goes first, so the " 2" that paragraph_style cuts from "Heading 2" still reads as 2.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
    auto v = util::parse_int<std::uint8_t>(util::trim_ws(s));
    if (!v) return std::nullopt;
    return *v;
}

// The heading level an outline level gives: 0 is level 1, 1 level 2, deeper ones 3; 9 (and any
// other number) is body text, 0. Nothing when the value is not a number.
std::optional<std::uint8_t> outline_heading(std::string_view value) {
    auto n = parse_u8(value);
    if (!n) return std::nullopt;
    if (*n >= 9) return std::uint8_t(0);
    return static_cast<std::uint8_t>(*n >= 2 ? 3 : *n + 1);
}

// The tokens of a small part (styles, numbering, relationships, core properties); nothing when
// it holds more than the markup token limit.
std::vector<MarkupToken> part_tokens(const util::ZipArchive& package, std::string_view name) {
    // A missing part and an oversized one look the same to the caller: no tokens, hence empty
    // maps, and the document is still converted with the fall-backs for unknown styles and lists.
    auto text = read_docx_part(package, name);
    if (!text) return {};
    auto tokens = util::markup_tokens_within(*text);
    if (!tokens) return {};
    return std::move(*tokens);
}

// Where the slice that starts at `from` ends: just after a ">" that a "<" follows, at least
// k_slice_bytes on, so no tag and no text run is cut; the end of the text without one.
std::size_t slice_end(std::string_view text, std::size_t from) {
    // `from` must not lie past the end, or this unsigned difference would wrap; the loop in
    // convert_docx_package keeps it below the size.
    if (text.size() - from <= k_slice_bytes) return text.size();
    const std::size_t pos = text.find("><", from + k_slice_bytes);
    return pos == std::string_view::npos ? text.size() : pos + 1;
}

}  // namespace

std::expected<std::string, std::string> read_docx_part_checked(const util::ZipArchive& package,
                                                               std::string_view name) {
    auto index = package.locate_exact(name);
    if (!index) return std::unexpected(fmt::format("entry not found: {}", name));
    auto bytes = util::read_zip_entry_at(package, *index);
    if (!bytes) return std::unexpected(bytes.error());
    if (!util::is_valid_utf8(*bytes)) return std::unexpected(std::string("not UTF-8"));
    // `*bytes` is not itself a local variable, so without the move the return would copy the whole
    // part.
    return std::move(*bytes);
}

std::optional<std::string> read_docx_part(const util::ZipArchive& package, std::string_view name) {
    auto text = read_docx_part_checked(package, name);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string_view> val_attribute(const MarkupToken& token) {
    if (token.kind != MarkupToken::Kind::StartTag) return std::nullopt;
    return token.attribute("val");
}

bool is_on_value(std::string_view value) { return value != "false" && value != "0"; }

// Remembers the last opened tag and takes the text that follows it; an end tag clears the name, so
// text behind a closed child belongs to no field. A repeated field keeps its last non-blank value.
DocxMetadata read_docx_metadata(const util::ZipArchive& package) {
    DocxMetadata meta;
    std::string current;
    for (const auto& t : part_tokens(package, "docProps/core.xml")) {
        if (t.kind == MarkupToken::Kind::StartTag) {
            current = t.name;
        } else if (t.kind == MarkupToken::Kind::EndTag) {
            current.clear();
        } else {
            // Blank text must not set a field: an empty title would keep convert_docx_package from
            // falling back to the file name.
            if (util::trim_ws(t.text).empty()) continue;
            if (current == "creator") meta.author = util::collapse_whitespace(t.text);
            else if (current == "title") meta.title = util::collapse_whitespace(t.text);
        }
    }
    return meta;
}

// Maps style ids to heading levels 1 to 3 from the style's name and its outline level. The name
// wins in either order, because it assigns while the outline level merely fills a gap: "heading 2"
// with outline level 0 ends as 2.
HeadingStyleMap read_heading_styles(const std::vector<MarkupToken>& tokens) {
    HeadingStyleMap map;
    std::optional<std::string> style;
    for (const auto& t : tokens) {
        if (t.kind != MarkupToken::Kind::StartTag) continue;
        if (t.name == "style") {
            auto id = t.attribute("styleid");
            // A style without an id resets this to nothing, so its children are not credited to
            // the style before it.
            style = id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
            continue;
        }
        if (t.name == "outlinelvl" && style) {
            // A style without a heading name is a heading by its outline level.
            auto v = t.attribute("val");
            // Level 0 is not stored: an entry of 0 would end the lookup in paragraph_style before
            // it tries the id's own wording.
            if (auto level = v ? outline_heading(*v) : std::nullopt; level && *level) map.try_emplace(*style, *level);
            continue;
        }
        if (t.name != "name" || !style) continue;
        auto val = t.attribute("val");
        if (!val) continue;
        const std::string v = ascii_lower(*val);
        std::optional<std::uint8_t> level;
        if (v == "title") {
            level = 1;
        } else if (v.size() >= 8 && v.starts_with("heading ")) {
            // Levels are pressed into 1 to 3: "heading 0" gives 1, "heading 6" gives 3. Without a
            // readable number the name adds no entry.
            if (auto n = parse_u8(std::string_view(v).substr(8))) level = *n == 0 ? 1 : (*n > 3 ? 3 : *n);
        }
        if (level) map[*style] = *level;
    }
    return map;
}

// Resolves numbering ids in two steps: the loop notes which abstract definitions are bulleted and
// which number points to which definition, and the join comes after it. So a number may stand
// before the definition it uses.
ListKindMap read_list_kinds(const std::vector<MarkupToken>& tokens) {
    std::optional<std::string> abstract_id, num_id;
    bool level_zero = false;
    std::unordered_map<std::string, bool> abstract_bullet;
    std::vector<std::pair<std::string, std::string>> pairs;
    auto opt = [](std::optional<std::string_view> v) {
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    for (const auto& t : tokens) {
        if (t.kind == MarkupToken::Kind::EndTag) {
            if (t.name == "lvl") level_zero = false;
            continue;
        }
        if (t.kind != MarkupToken::Kind::StartTag) continue;
        if (t.name == "abstractnum") {
            abstract_id = opt(t.attribute("abstractnumid"));
        } else if (t.name == "lvl") {
            auto l = t.attribute("ilvl");
            // The format of level 0 decides for the whole list; a definition with bullets at level
            // 0 and digits at level 1 counts as bulleted throughout.
            level_zero = l && *l == "0";
        } else if (t.name == "numfmt") {
            if (level_zero && abstract_id) {
                auto v = t.attribute("val");
                // The first level 0 format seen for a definition stays. A format without a value
                // counts as numbered.
                abstract_bullet.try_emplace(*abstract_id, v && *v == "bullet");
            }
        } else if (t.name == "num") {
            num_id = opt(t.attribute("numid"));
        } else if (t.name == "abstractnumid") {
            auto v = t.attribute("val");
            if (num_id && v) pairs.emplace_back(*num_id, std::string(*v));
        }
    }
    ListKindMap map;
    for (const auto& [num, abs] : pairs) {
        auto it = abstract_bullet.find(abs);
        // A number whose definition is absent or has no level 0 format becomes a bullet list, the
        // same choice list_item makes for an unknown id.
        map[num] = it == abstract_bullet.end() ? true : it->second;
    }
    return map;
}

// Entries lacking an id or a target are skipped; for a repeated id the last target wins.
RelationshipMap read_relationships(const std::vector<MarkupToken>& tokens) {
    RelationshipMap map;
    for (const auto& t : tokens) {
        if (!t.is_start("relationship")) continue;
        auto id = t.attribute("id");
        auto target = t.attribute("target");
        if (id && target) map[std::string(*id)] = std::string(*target);
    }
    return map;
}

// Keeps references to all four arguments, so they must outlive the walker.
DocxWalker::DocxWalker(const util::ZipArchive& package, const HeadingStyleMap& styles, const RelationshipMap& rels,
                       DocxAssembler& out)
    : package_(package), styles_(styles), rels_(rels), out_(out) {}

// Sets the heading of the open paragraph, which the caller must have checked for. An id found in
// the style map decides; otherwise the id's own wording does, so "Heading2" gives 2 and "heading7"
// gives 3 even when the styles part could not be read.
void DocxWalker::paragraph_style(std::string_view v) {
    if (auto it = styles_.find(std::string(v)); it != styles_.end()) {
        para_->heading = it->second;
        return;
    }
    para_->heading = 0;
    const std::string w = ascii_lower(v);
    if (w.size() >= 7 && w.starts_with("heading")) {
        if (auto n = parse_u8(std::string_view(w).substr(7))) para_->heading = *n > 3 ? 3 : *n;
    } else if (w == "title") {
        para_->heading = 1;
    }
}

// Resolves the picture's relationship id to a package entry, stores its bytes once and writes an
// img tag into the open paragraph. A failure at any step leaves the picture out and the text goes
// on.
void DocxWalker::picture(const MarkupToken& t) {
    auto embed = t.attribute("embed");
    if (!embed) return;
    const std::string id(*embed);
    std::string name;
    // A picture used again under the same id reuses its stored name, so it is neither read nor
    // counted against the byte cap twice.
    if (auto hit = image_cache_.find(id); hit != image_cache_.end()) {
        name = hit->second;
    } else {
        auto rel = rels_.find(id);
        if (rel == rels_.end()) return;
        const std::string& target = rel->second;
        // Targets are relative to the document's folder unless they start at the package root:
        // "media/a.png" and "/word/media/a.png" both give "word/media/a.png".
        const std::string entry = target.starts_with("/") ? target.substr(1) : "word/" + target;
        auto index = package_.locate_exact(entry);
        if (!index) return;
        auto bytes = util::read_zip_entry_at(package_, *index, MAX_LOCAL_IMAGE_BYTES);
        if (!bytes || image_bytes_ + bytes->size() > MAX_DOCX_IMAGE_BYTES) return;
        // The type comes from the bytes, not from the entry's name, and unrecognised data is
        // dropped.
        auto mime = util::sniff_image_mime(std::string_view(*bytes));
        if (!mime) return;
        // Must run before the push below: the count of stored pictures plus one numbers the file,
        // so the first PNG is "d0001" with its extension.
        name = fmt::format("d{:04}.{}", images.size() + 1, util::ext_for_image_mime(*mime));
        image_bytes_ += bytes->size();
        images.push_back(EpubImage{name, std::move(*bytes), std::string(*mime)});
        image_cache_.emplace(id, name);
    }
    if (para_) para_->html += fmt::format("<img src=\"img/{}\" alt=\"\"/>", name);
}

// The paragraph and the table being built count against the assembler's cap too: one endless
// paragraph or table must not grow past it.
void DocxWalker::check_budget() {
    // `table_` is empty between tables, so outside one this is just the open paragraph.
    const std::size_t open = table_.size() + (para_ ? para_->html.size() : 0);
    if (!out_.fits(open)) out_.refuse();
}

// The walk's state lives in members, so an element may open in one slice and close in a later one.
// The budget is checked after nearly every token, which bounds the overshoot to what one token
// adds.
void DocxWalker::feed(const std::vector<MarkupToken>& tokens) {
    for (const auto& t : tokens) {
        if (out_.over()) return;
        if (t.kind == MarkupToken::Kind::Text) {
            // Text counts inside a "t" element of an open paragraph; the white space between
            // elements and other character data is dropped.
            if (!in_text_ || !para_) continue;
            // Escaping comes before the wrapping, or the tags added here would be escaped too.
            // Bold italic text ends as <strong><em>x</em></strong>.
            std::string s = util::escape_html(t.text);
            if (underline_) s = "<u>" + s + "</u>";
            if (italic_) s = "<em>" + s + "</em>";
            if (bold_) s = "<strong>" + s + "</strong>";
            para_->html += s;
        } else if (t.kind == MarkupToken::Kind::EndTag) {
            end_tag(t.name);
        } else {
            start_tag(t);
        }
        check_budget();
    }
}

void DocxWalker::end_tag(std::string_view n) {
    if (n == "t") {
        in_text_ = false;
    } else if (n == "rpr") {
        in_rpr_ = false;
    } else if (n == "p") {
        if (!para_) return;
        // Within a table the paragraph goes into the current cell as plain <p>; its heading level
        // and list data are not used there, so a heading in a cell starts no chapter.
        if (table_depth_ == 0) out_.add(*para_);
        else table_ += "<p>" + para_->html + "</p>";
        para_.reset();
    } else if (n == "tc") {
        // Rows and cells are written at depth 1 only. A nested table gives no markup of its own,
        // and its paragraphs land in the outer cell.
        if (table_depth_ == 1) table_ += "</td>";
    } else if (n == "tr") {
        if (table_depth_ == 1) table_ += "</tr>";
    } else if (n == "tbl") {
        // The test for at least 1 keeps a stray end tag from wrapping the unsigned depth.
        if (table_depth_ >= 1 && --table_depth_ == 0) {
            table_ += "</table>";
            out_.add(DocxTable{std::move(table_)});
            // A moved-from string has an unspecified value, and check_budget reads its size right
            // after this.
            table_.clear();
        }
    }
}

void DocxWalker::start_tag(const MarkupToken& t) {
    const std::string& n = t.name;
    if (n == "p") {
        para_.emplace();
    } else if (n == "r") {
        // Formatting lasts for one run. The reset also discards what the properties of a paragraph
        // mark, which hold an "rpr" of their own, have set before the first run.
        bold_ = italic_ = underline_ = false;
    } else if (n == "rpr") {
        // A self-closing element has no content, so the flag must not stay set for what follows
        // it.
        in_rpr_ = !t.self_closing;
    } else if (n == "b" || n == "i") {
        if (!in_rpr_) return;
        // The bare element switches the format on; a value is needed to switch it off.
        auto v = val_attribute(t);
        (n == "b" ? bold_ : italic_) = v ? is_on_value(*v) : true;
    } else if (n == "u") {
        if (!in_rpr_) return;
        auto v = val_attribute(t);
        underline_ = !(v && *v == "none");
    } else if (n == "t") {
        in_text_ = !t.self_closing;
    } else if (n == "tab") {
        // An em space, because HTML collapses ordinary white space.
        if (!in_rpr_ && para_) para_->html += "\u2003";
    } else if (n == "br" || n == "cr") {
        if (para_) para_->html += "<br/>";
    } else if (n == "tbl") {
        if (table_depth_ == 0) table_ = "<table>";
        ++table_depth_;
    } else if (n == "tr") {
        if (table_depth_ == 1) table_ += "<tr>";
    } else if (n == "tc") {
        if (table_depth_ == 1) table_ += "<td>";
    } else if (n == "pstyle") {
        auto v = val_attribute(t);
        if (para_ && v) paragraph_style(*v);
    } else if (n == "outlinelvl") {
        auto v = val_attribute(t);
        // Overrides the level from the paragraph's style when it comes after it; outline level 9
        // turns a heading style back into body text.
        if (auto level = para_ && v ? outline_heading(*v) : std::nullopt) para_->heading = *level;
    } else if (n == "ilvl") {
        auto v = val_attribute(t);
        if (!para_ || !v) return;
        const std::uint8_t level = parse_u8(*v).value_or(0);
        // The level and the numbering id come as separate elements, in either order, so each
        // branch keeps the half the other has set. An unreadable level counts as 0.
        para_->list = std::make_pair(para_->list ? para_->list->first : std::string(), level);
    } else if (n == "numid") {
        auto v = val_attribute(t);
        if (!para_ || !v || *v == "0") return;
        const std::uint8_t level = para_->list ? para_->list->second : 0;
        para_->list = std::make_pair(std::string(*v), level);
    } else if (n == "blip") {
        picture(t);
    }
}

// Keeps a reference to `kinds`, so the map must outlive the assembler.
DocxAssembler::DocxAssembler(const ListKindMap& kinds, std::size_t limit) : kinds_(kinds), limit_(limit) {}

// While a list is open, `open_level_` + 1 lists are nested and the innermost item is still
// unclosed, so that many pairs of end tags are written.
void DocxAssembler::close_list() {
    if (open_ == Kind::None) return;
    const char* end = open_ == Kind::Bullet ? "</li></ul>" : "</li></ol>";
    for (unsigned k = 0; k <= open_level_; ++k) body_ += end;
    open_ = Kind::None;
}

// Leaves its item open so that a deeper list can nest inside it. Bullets at levels 0, 2, 1 give
// <ul><li>A, then <ul><li><ul><li>B, then </li></ul></li><li>C. Items with different numbering ids
// share a list when they are of the same kind.
void DocxAssembler::list_item(const DocxParagraph& p) {
    const auto& [num, level] = *p.list;
    auto it = kinds_.find(num);
    const Kind kind = (it == kinds_.end() || it->second) ? Kind::Bullet : Kind::Ordered;
    const char* el = kind == Kind::Bullet ? "ul" : "ol";
    // A change of kind ends the whole nest, and the new list is opened again from level 0 down to
    // the item's level.
    if (open_ != Kind::None && open_ != kind) close_list();
    if (open_ == Kind::None) {
        for (unsigned k = 0; k <= level; ++k) body_ += fmt::format("<{}><li>", el);
    } else if (open_level_ == level) {
        body_ += "</li><li>";
    } else if (open_level_ < level) {
        for (unsigned k = open_level_; k < level; ++k) body_ += fmt::format("<{}><li>", el);
    } else {
        for (unsigned k = level; k < open_level_; ++k) body_ += fmt::format("</li></{}>", el);
        body_ += "</li><li>";
    }
    body_ += p.html;
    open_ = kind;
    open_level_ = level;
}

// A heading takes precedence over list data, so a numbered heading is written as a heading. An
// empty paragraph writes nothing but still ends an open list.
void DocxAssembler::paragraph(const DocxParagraph& p) {
    if (p.heading == 1) {
        // The list must close before the chapter is stored, or its end tags would land in the next
        // chapter.
        close_list();
        std::string chapter_title = util::collapse_whitespace(util::html_to_text(p.html));
        // Nothing is stored when the document opens with its first heading; text before that
        // heading becomes a chapter with an empty title.
        if (!body_.empty() || !title_.empty()) {
            // A chapter's record costs besides its markup: a document of empty headings is
            // counted by what it holds.
            written_ += body_.size() + title_.size() + sizeof(EpubChapter);
            chapters_.push_back(EpubChapter{std::move(title_), std::move(body_)});
            body_.clear();
        }
        title_ = std::move(chapter_title);
        body_ += "<h1>" + p.html + "</h1>";
    } else if (p.heading >= 2) {
        close_list();
        const char* h = p.heading == 2 ? "h2" : "h3";
        body_ += fmt::format("<{}>{}</{}>", h, p.html, h);
    } else if (p.list) {
        list_item(p);
    } else {
        close_list();
        if (!p.html.empty()) body_ += "<p>" + p.html + "</p>";
    }
}

void DocxAssembler::add(const DocxBlock& block) {
    if (over_) return;
    if (const auto* table = std::get_if<DocxTable>(&block)) {
        close_list();
        body_ += table->html;
    } else {
        paragraph(std::get<DocxParagraph>(block));
    }
    // The check follows the append, so the block that passes the limit is still held; later ones
    // are ignored.
    if (held_bytes() > limit_) over_ = true;
}

// Hands over the stored chapters by move, so it is meant to be called once, after the last block.
// Without content the result is an empty list, not a failure.
std::optional<std::vector<EpubChapter>> DocxAssembler::finish() {
    if (over_) return std::nullopt;
    close_list();
    // Closing the last list has added markup, so the limit is checked again.
    if (held_bytes() > limit_) return std::nullopt;
    if (!body_.empty() || !title_.empty()) chapters_.push_back(EpubChapter{std::move(title_), std::move(body_)});
    return std::move(chapters_);
}

std::optional<std::vector<EpubChapter>> assemble_docx_chapters(const std::vector<DocxBlock>& blocks,
                                                               const ListKindMap& kinds, std::size_t limit) {
    DocxAssembler out(kinds, limit);
    for (const auto& block : blocks) out.add(block);
    return out.finish();
}

std::expected<EpubContent, std::string> convert_docx_package(const util::ZipArchive& package, const fs::path& path,
                                                             std::size_t limit) {
    DocxMetadata meta = read_docx_metadata(package);
    auto document = read_docx_part_checked(package, "word/document.xml");
    // The match below depends on the wording of the archive reader's error; if that changes, an
    // oversized document is reported as unsupported.
    if (!document) {
        // A document part past the entry limit says so; anything else is not a Word document.
        if (document.error().starts_with("entry too large: ")) return std::unexpected(document.error());
        return std::unexpected(std::string("unsupported file"));
    }
    const HeadingStyleMap styles = read_heading_styles(part_tokens(package, "word/styles.xml"));
    const ListKindMap kinds = read_list_kinds(part_tokens(package, "word/numbering.xml"));
    const RelationshipMap rels = read_relationships(part_tokens(package, "word/_rels/document.xml.rels"));

    DocxAssembler assembler(kinds, limit);
    DocxWalker walker(package, styles, rels, assembler);
    const std::string_view text = *document;
    // slice_end returns a position past `from`, so the loop always advances. The tokens of one
    // slice are freed before the next is cut.
    for (std::size_t from = 0; from < text.size() && !walker.over_budget();) {
        const std::size_t end = slice_end(text, from);
        walker.feed(util::next_markup_token(text.substr(from, end - from)));
        from = end;
    }
    // `text` points into this string, so it can be released only after the loop. The walker and
    // assembler hold their own copies.
    document->clear();
    document->shrink_to_fit();

    auto chapters = assembler.finish();
    if (!chapters) return std::unexpected(util::too_complex_error(util::path_text(path)));

    EpubContent content;
    content.title = meta.title;
    if (!content.title) {
        // Without a title in the properties the file name serves, less its extension: "My
        // Book.docx" gives "My Book".
        std::string name = util::file_name_text(path);
        if (!name.empty()) content.title = std::string(util::split_extension(name).first);
    }
    content.author = meta.author;
    content.chapters = std::move(*chapters);
    content.images = std::move(walker.images);
    return content;
}

std::expected<EpubContent, std::string> convert_docx(const fs::path& path) {
    auto package = util::ZipArchive::open(path);
    if (!package) return std::unexpected(package.error());
    return convert_docx_package(*package, path);
}

}  // namespace orvel::formats
