// Markdown to HTML: cmark-gfm parses (tables, strikethrough, task lists, footnotes, smart
// punctuation); this renderer walks its tree and writes the forms the books use. The walk is
// iterative, so however deeply a file nests its blocks, the stack does not grow with it.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "formats/markdown/markdown_book.h"
#include "util/markup.h"

namespace orvel::formats {
namespace {

// These deleters let std::unique_ptr hand each object back to the cmark-gfm function that frees
// its kind, so the early return in render_markdown_html releases the parser too.
struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Table and strikethrough nodes come from extensions, whose type numbers are assigned when they
// register and so cannot be case labels. Renderer tells them apart by this name instead. A null
// name becomes an empty view, because building a string_view from a null pointer is undefined.
std::string_view type_name(cmark_node* n) {
    const char* s = cmark_node_get_type_string(n);
    return s ? std::string_view(s) : std::string_view();
}

// Null becomes an empty view here as well, so callers can append or escape the result without a
// check.
std::string_view literal(cmark_node* n) {
    const char* s = cmark_node_get_literal(n);
    return s ? std::string_view(s) : std::string_view();
}

// Destinations as the reference renderers write them into href and src.
void escape_href(std::string& out, std::string_view url) {
    // "%" is in the set so that a destination that is already escaped stays as it is: "a%20b" is
    // not turned into "a%2520b". A double quote is not in it and becomes %22, which keeps it from
    // ending the attribute.
    static constexpr std::string_view safe = "!#$%()*+,-./:;=?@^_~";
    // Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte: "é"
    // gives %C3%A9. The unsigned type keeps bytes from 0x80 up positive, so each prints as two hex
    // digits.
    for (unsigned char c : url) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || safe.find(c) != safe.npos)
            out.push_back(static_cast<char>(c));
        else if (c == '&') out += "&amp;";
        else if (c == '\'') out += "&#x27;";
        else out += fmt::format("%{:02X}", c);
    }
}

// Ends the current line unless the output is empty or already ends in a line feed, so calling it
// twice in a row adds no blank line.
void cr_plain(std::string& out) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

// The source lines of the chapter, for the footnote names the parse tree does not expose.
std::vector<std::string_view> source_lines(std::string_view text) {
    // The views point into the given text, which must outlive them.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // The test is <= so that text ending in a line break still yields its last, empty line:
    // "a\r\nb\n" gives "a", "b" and "". Empty text gives one empty line.
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        // "\r\n" counts as one break and a lone "\r" or "\n" as one each, as cmark-gfm counts
        // them. Counting differently would shift every later line number away from those the nodes
        // report.
        pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// Takes cmark-gfm's line numbers, which start at 1. A number outside the text, such as 0 for an
// unknown position, gives an empty view.
std::string_view line_at(const std::vector<std::string_view>& lines, int line) {
    if (line < 1 || static_cast<std::size_t>(line) > lines.size()) return {};
    return lines[static_cast<std::size_t>(line) - 1];
}

// "[^name]" at the reference's columns.
std::string reference_name(const std::vector<std::string_view>& lines, cmark_node* n) {
    std::string_view l = line_at(lines, cmark_node_get_start_line(n));
    // Columns count bytes from 1. In "See [^a]." the reference starts at column 5, so col is 4,
    // the rest is "[^a]." with its "]" at 3, and the name is "a". A position that does not hold
    // "[^" gives an empty name.
    auto col = static_cast<std::size_t>(std::max(cmark_node_get_start_column(n), 1) - 1);
    if (col >= l.size()) return {};
    std::string_view s = l.substr(col);
    if (!s.starts_with("[^")) return {};
    auto close = s.find(']');
    return close == s.npos ? std::string() : std::string(s.substr(2, close - 2));
}

// The label "[^name]:" that precedes the definition's content on its line or the one before.
std::string definition_name(const std::vector<std::string_view>& lines, cmark_node* n) {
    int line = cmark_node_get_start_line(n);
    for (int l = line; l >= 1 && l >= line - 1; --l) {
        std::string_view s = line_at(lines, l);
        // On the definition's own line the search stops at its start column, so that rfind cannot
        // pick a reference inside the content. With "[^a]: text" and start column 7, s is "[^a]:
        // t" and the name "a". The line before is searched whole.
        if (l == line) s = s.substr(0, std::min(s.size(), static_cast<std::size_t>(std::max(cmark_node_get_start_column(n), 1))));
        auto open = s.rfind("[^");
        if (open == s.npos) continue;
        auto close = s.find("]:", open);
        if (close == s.npos) continue;
        return std::string(s.substr(open + 2, close - open - 2));
    }
    return {};
}

// cmark-gfm gathers footnote definitions at the end of the document; each goes back before the
// first top-level block that starts after it, where the file wrote it.
void restore_footnote_positions(cmark_node* doc) {
    std::vector<cmark_node*> defs, blocks;
    for (cmark_node* n = cmark_node_first_child(doc); n; n = cmark_node_next(n))
        (cmark_node_get_type(n) == CMARK_NODE_FOOTNOTE_DEFINITION ? defs : blocks).push_back(n);
    if (defs.empty()) return;
    // Sorting by line lets the loop below move b forward without ever going back. The stable sort
    // keeps definitions that report the same line in their present order.
    std::stable_sort(defs.begin(), defs.end(), [](cmark_node* a, cmark_node* b) {
        return cmark_node_get_start_line(a) < cmark_node_get_start_line(b);
    });
    // The nodes were gathered into vectors first because unlinking them during the sibling walk
    // would break the chain it follows.
    for (cmark_node* def : defs) cmark_node_unlink(def);
    std::size_t b = 0;
    for (cmark_node* def : defs) {
        int line = cmark_node_get_start_line(def);
        while (b < blocks.size() && cmark_node_get_start_line(blocks[b]) <= line) ++b;
        if (b < blocks.size()) cmark_node_insert_before(blocks[b], def);
        else cmark_node_append_child(doc, def);
    }
}

// Turns the iterator's enter and exit events into opening and closing markup appended to one
// buffer. What must be remembered between events, such as image depth, table column or a pending
// footnote label, is kept in the fields, so events have to arrive in document order. The source
// text must outlive the object, since lines_ only points into it.
class Renderer {
public:
    explicit Renderer(std::string_view source) : lines_(source_lines(source)) {}

    // Good for one document per object: the buffer is moved out at the end, while footnote numbers
    // would carry over. The iterator sends no exit event for leaf nodes, so code blocks, inline
    // code and raw HTML are written completely in enter.
    std::string render(cmark_node* doc) {
        std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc));
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
            cmark_node* n = cmark_iter_get_node(it.get());
            if (ev == CMARK_EVENT_ENTER) enter(n, it.get());
            else if (ev == CMARK_EVENT_EXIT) exit(n);
        }
        return std::move(out_);
    }

private:
    // Starts a block on a new line, except for the first block of a footnote definition, which
    // stays on the label's line. The flag is used up by that one call.
    void cr(std::string& out) {
        if (glue_next_cr_) {
            glue_next_cr_ = false;
            return;
        }
        cr_plain(out);
    }

    // Numbers run from 1 in the order names are first met, whether in a reference or a definition;
    // a known name keeps its number. Meeting "a", "b", "a" gives 1, 2, 1. The size is read before
    // the insertion, hence the + 1.
    int footnote_number(const std::string& name) {
        auto [it, added] = footnotes_.try_emplace(name, static_cast<int>(footnotes_.size()) + 1);
        return it->second;
    }

    // Paragraphs directly inside an item of a tight list get no p tags. Both enter and exit ask
    // this, so the tags stay paired. A paragraph placed straight in a quote or footnote definition
    // has no list as grandparent and keeps its tags.
    static bool in_tight_list(cmark_node* paragraph) {
        cmark_node* item = cmark_node_parent(paragraph);
        cmark_node* list = item ? cmark_node_parent(item) : nullptr;
        return list && cmark_node_get_type(list) == CMARK_NODE_LIST && cmark_node_get_list_tight(list);
    }

    void enter(cmark_node* n, cmark_iter* it) {
        auto type = cmark_node_get_type(n);
        // Only the node entered right after a definition is looked at. If the definition is empty,
        // that node has another parent and keeps its normal line break.
        if (glued_) {
            glued_ = false;
            if (cmark_node_get_type(cmark_node_parent(n)) == CMARK_NODE_FOOTNOTE_DEFINITION) {
                glue_next_cr_ = true;
            }
        }
        if (in_image_ > 0) {  // an image's alt text: its plain text only
            if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_HTML_INLINE)
                out_ += util::escape_html(literal(n));
            else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) out_ += ' ';
            else if (type == CMARK_NODE_IMAGE) ++in_image_;
            return;
        }
        std::string_view ext = type_name(n);
        switch (type) {
            case CMARK_NODE_DOCUMENT: break;
            case CMARK_NODE_BLOCK_QUOTE: cr(out_); out_ += "<blockquote>\n"; break;
            case CMARK_NODE_LIST: {
                cr(out_);
                if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
                    int start = cmark_node_get_list_start(n);
                    out_ += start == 1 ? std::string("<ol>\n") : fmt::format("<ol start=\"{}\">\n", start);
                } else {
                    out_ += "<ul>\n";
                }
                break;
            }
            case CMARK_NODE_ITEM:
                cr(out_);
                out_ += "<li>";
                // A task item keeps the ordinary item type and differs only in its type name, so
                // it is recognised here and not in the default branch.
                if (ext == "tasklist")
                    out_ += cmark_gfm_extensions_get_tasklist_item_checked(n)
                                ? "<input disabled=\"\" type=\"checkbox\" checked=\"\"/>\n"
                                : "<input disabled=\"\" type=\"checkbox\"/>\n";
                break;
            case CMARK_NODE_HEADING:
                cr(out_);
                out_ += fmt::format("<h{}>", cmark_node_get_heading_level(n));
                break;
            case CMARK_NODE_CODE_BLOCK: {
                cr(out_);
                const char* info = cmark_node_get_fence_info(n);
                std::string_view lang = info ? std::string_view(info) : std::string_view();
                // Only the first word of the fence info names the language: "rust ignore" gives
                // language-rust. Without a space, find returns npos and the whole string is kept.
                lang = lang.substr(0, lang.find(' '));
                if (lang.empty()) out_ += "<pre><code>";
                else out_ += fmt::format("<pre><code class=\"language-{}\">", util::escape_html(lang));
                out_ += util::escape_html(literal(n));
                out_ += "</code></pre>\n";
                break;
            }
            case CMARK_NODE_HTML_BLOCK:
                cr(out_);
                out_ += literal(n);
                // Ends the line if the raw HTML did not, so the next block starts on its own.
                cr(out_);
                break;
            case CMARK_NODE_THEMATIC_BREAK: cr(out_); out_ += "<hr />\n"; break;
            case CMARK_NODE_PARAGRAPH:
                if (!in_tight_list(n)) {
                    cr(out_);
                    out_ += "<p>";
                }
                break;
            case CMARK_NODE_TEXT: out_ += util::escape_html(literal(n)); break;
            case CMARK_NODE_LINEBREAK: out_ += "<br />\n"; break;
            case CMARK_NODE_SOFTBREAK: out_ += '\n'; break;
            case CMARK_NODE_CODE:
                out_ += "<code>";
                out_ += util::escape_html(literal(n));
                out_ += "</code>";
                break;
            case CMARK_NODE_HTML_INLINE: out_ += literal(n); break;
            case CMARK_NODE_EMPH: out_ += "<em>"; break;
            case CMARK_NODE_STRONG: out_ += "<strong>"; break;
            case CMARK_NODE_LINK: {
                out_ += "<a href=\"";
                const char* url = cmark_node_get_url(n);
                escape_href(out_, url ? url : "");
                out_ += '"';
                const char* title = cmark_node_get_title(n);
                if (title && *title) out_ += fmt::format(" title=\"{}\"", util::escape_html(title));
                out_ += '>';
                break;
            }
            case CMARK_NODE_IMAGE: {
                out_ += "<img src=\"";
                const char* url = cmark_node_get_url(n);
                escape_href(out_, url ? url : "");
                out_ += "\" alt=\"";
                // The tag stays open here: until the matching exit, enter adds only plain text,
                // which lands in the alt attribute. Nested images raise the depth and write no
                // tag.
                ++in_image_;
                break;
            }
            case CMARK_NODE_FOOTNOTE_REFERENCE: {
                std::string name = reference_name(lines_, n);
                out_ += fmt::format("<sup class=\"footnote-reference\"><a href=\"#{}\">{}</a></sup>",
                                    util::escape_html(name), footnote_number(name));
                break;
            }
            case CMARK_NODE_FOOTNOTE_DEFINITION: {
                std::string name = definition_name(lines_, n);
                cr(out_);
                out_ += fmt::format(
                    "<div class=\"footnote-definition\" id=\"{}\"><sup class=\"footnote-definition-label\">{}</sup>",
                    util::escape_html(name), footnote_number(name));
                glued_ = true;  // the definition's first block follows the label directly
                return;
            }
            default:
                if (ext == "table") {
                    cr(out_);
                    out_ += "<table>";
                    // The array belongs to the table node, so the pointer is valid only while the
                    // tree lives; exit clears it with the table.
                    alignments_ = cmark_gfm_extensions_get_table_alignments(n);
                    columns_ = cmark_gfm_extensions_get_table_columns(n);
                } else if (ext == "table_header") {
                    out_ += "<thead><tr>";
                    header_ = true;
                    column_ = 0;
                } else if (ext == "table_row") {
                    out_ += "<tr>";
                    header_ = false;
                    column_ = 0;
                } else if (ext == "table_cell") {
                    out_ += header_ ? "<th" : "<td";
                    // Columns beyond the table's declared count, and columns without an alignment,
                    // get no style attribute.
                    char align = alignments_ && column_ < columns_ ? static_cast<char>(alignments_[column_]) : 0;
                    if (align == 'l') out_ += " style=\"text-align: left\"";
                    else if (align == 'c') out_ += " style=\"text-align: center\"";
                    else if (align == 'r') out_ += " style=\"text-align: right\"";
                    out_ += '>';
                } else if (ext == "strikethrough") {
                    out_ += "<del>";
                } else {
                    (void)it;
                }
                break;
        }
    }

    void exit(cmark_node* n) {
        auto type = cmark_node_get_type(n);
        if (in_image_ > 0) {
            if (type != CMARK_NODE_IMAGE) return;
            // Only the outermost image closes the tag, and its title has to wait until the alt
            // text is complete. ![a *b*](x.png "T") becomes <img src="x.png" alt="a b" title="T"
            // />.
            if (--in_image_ > 0) return;
            out_ += '"';
            const char* title = cmark_node_get_title(n);
            if (title && *title) out_ += fmt::format(" title=\"{}\"", util::escape_html(title));
            out_ += " />";
            return;
        }
        std::string_view ext = type_name(n);
        switch (type) {
            case CMARK_NODE_BLOCK_QUOTE: cr(out_); out_ += "</blockquote>\n"; break;
            case CMARK_NODE_LIST:
                cr(out_);
                out_ += cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n";
                break;
            case CMARK_NODE_ITEM: out_ += "</li>\n"; break;
            case CMARK_NODE_HEADING: out_ += fmt::format("</h{}>\n", cmark_node_get_heading_level(n)); break;
            case CMARK_NODE_PARAGRAPH:
                if (!in_tight_list(n)) out_ += "</p>\n";
                break;
            case CMARK_NODE_EMPH: out_ += "</em>"; break;
            case CMARK_NODE_STRONG: out_ += "</strong>"; break;
            case CMARK_NODE_LINK: out_ += "</a>"; break;
            case CMARK_NODE_FOOTNOTE_DEFINITION: out_ += "</div>\n"; break;
            default:
                if (ext == "table") {
                    // Leaving the header row normally closes thead and opens tbody already; the
                    // flag keeps that from being written twice and is reset for the next table. A
                    // table without body rows gets an empty tbody.
                    if (!header_done_) out_ += "</tr></thead><tbody>\n";
                    out_ += "</tbody></table>\n";
                    header_done_ = false;
                    alignments_ = nullptr;
                } else if (ext == "table_header") {
                    out_ += "</tr></thead><tbody>\n";
                    header_done_ = true;
                } else if (ext == "table_row") {
                    out_ += "</tr>\n";
                } else if (ext == "table_cell") {
                    out_ += header_ ? "</th>" : "</td>";
                    // Advanced on exit, so that while a cell is being entered column_ is its index
                    // from 0 into alignments_.
                    ++column_;
                } else if (ext == "strikethrough") {
                    out_ += "</del>";
                }
                break;
        }
    }

    std::vector<std::string_view> lines_;
    std::map<std::string, int> footnotes_;
    std::string out_;
    int in_image_ = 0;
    std::uint8_t* alignments_ = nullptr;
    std::uint16_t columns_ = 0;
    std::uint16_t column_ = 0;
    bool header_ = false;
    bool header_done_ = false;
    // Set by a definition's label and cleared by the next node entered, which may pass it on to
    // glue_next_cr_ for its own line break.
    bool glued_ = false;
    bool glue_next_cr_ = false;
};

}  // namespace

std::string render_markdown_html(std::string_view markdown) {
    static std::once_flag registered;
    // Registration changes a table shared by the whole process, so it runs once even when several
    // threads render.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    std::unique_ptr<cmark_parser, ParserFree> parser(
        cmark_parser_new(CMARK_OPT_UNSAFE | CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_SOURCEPOS));
    // Extensions have to be attached before any text is fed, or their syntax would be parsed as
    // plain text. One that is not found is skipped.
    for (const char* name : {"table", "strikethrough", "tasklist"})
        if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
    if (!doc) return {};
    // Has to come before rendering, because the walk order decides both where a definition is
    // written and which number it gets.
    restore_footnote_positions(doc.get());
    // The renderer needs exactly the text the parser was fed, since it looks up footnote names by
    // the lines and columns stored in the nodes.
    return Renderer(markdown).render(doc.get());
}

}  // namespace orvel::formats
