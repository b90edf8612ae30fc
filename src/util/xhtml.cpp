/*
 * Turns a piece of HTML into well-formed XHTML, on request split into parts at given source
 * offsets. Markup nested too deeply is flattened first, then Gumbo parses the text as the content
 * of a body, with its memory tracked by TrackedHeap. PartWalker goes through the tree with its own
 * stack and hands nodes to Writer, which renames, unwraps or filters elements and writes the tags.
 * At a cut the walker closes what is open, starts a new part and opens the same elements again.
 * The tree points into the source text, so both must live until the walk is done.
 */
#include "util/xhtml.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "util/html_nesting.h"

namespace orvel::util {
namespace {

constexpr const char* k_svg_ns = "http://www.w3.org/2000/svg";
constexpr const char* k_xlink_ns = "http://www.w3.org/1999/xlink";
constexpr const char* k_mathml_ns = "http://www.w3.org/1998/Math/MathML";

// Appends text escaped for XML; characters XML 1.0 forbids are left out.
void append_escaped(std::string& out, std::string_view s, bool attribute) {
    // Bytes from 0x80 up are copied unchanged, so UTF-8 text passes through. Escaping ">" as well
    // keeps "]]>" out of the text, where XML does not allow it.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) out += "&quot;";
                else out += '"';
                break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are not XML characters either.
                if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                    (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
                    i += 2;
                    break;
                }
                out += static_cast<char>(c);
        }
    }
}

// Narrower than XML itself: ASCII only and no colon. Refusing the colon keeps out prefixes that
// nothing in the output declares; the known ones are put in front after this check.
bool is_xml_name(std::string_view n) {
    if (n.empty()) return false;
    auto start_ok = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!start_ok(static_cast<unsigned char>(n[0]))) return false;
    return std::all_of(n.begin(), n.end(), [&](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return start_ok(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Plain non-negative numbers only, so "50%", "-1" and empty text are refused. With nine digits at
// most the value also fits a 32-bit integer.
bool all_digits(std::string_view v) {
    return !v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool in(std::string_view s, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Elements left out with their content: scripts and styles, and what belongs to a head or a frame.
bool dropped_whole(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TITLE: case GUMBO_TAG_META:
        case GUMBO_TAG_LINK: case GUMBO_TAG_BASE: case GUMBO_TAG_HEAD: case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_APPLET: case GUMBO_TAG_PARAM:
        case GUMBO_TAG_TEMPLATE:
            return true;
        default:
            return false;
    }
}

// The XHTML name an HTML element is written under; empty unwraps it.
std::string_view html_name(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_UNKNOWN: case GUMBO_TAG_HTML: case GUMBO_TAG_BODY:
            return {};
        case GUMBO_TAG_CENTER:
            return "div";
        case GUMBO_TAG_FONT: case GUMBO_TAG_BIG: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BLINK: case GUMBO_TAG_TT:
        case GUMBO_TAG_STRIKE: case GUMBO_TAG_NOBR: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_SPACER:
        case GUMBO_TAG_ACRONYM: case GUMBO_TAG_ISINDEX: case GUMBO_TAG_MULTICOL: case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
            return "span";
        default:
            return gumbo_normalized_tagname(t);
    }
}

// These are written as one self-closing tag and get no closing text.
bool is_void(std::string_view name) {
    return in(name, {"area", "br", "col", "hr", "img", "input", "source", "track", "wbr", "keygen"});
}

bool takes_align(std::string_view name) {
    return in(name, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "td", "th", "caption", "blockquote"});
}

// Attributes an HTML element keeps; everything else of old presentational markup goes.
bool keeps_attribute(std::string_view el, std::string_view a, std::string_view v) {
    // These are kept on every HTML element. The rest depends on the element, and the numeric ones
    // must pass all_digits, so a width of "50%" on an image is dropped while "50" stays.
    if (in(a, {"id", "class", "style", "title", "lang", "dir", "xml:lang"})) return true;
    if (el == "a") return a == "href" && !v.starts_with("javascript:");
    if (el == "img") return in(a, {"src", "alt"}) || (in(a, {"width", "height"}) && all_digits(v));
    if (in(el, {"td", "th"})) return in(a, {"colspan", "rowspan"}) && all_digits(v);
    if (el == "ol") return (a == "start" && all_digits(v)) || (a == "type" && in(v, {"1", "a", "A", "i", "I"}));
    if (el == "li") return a == "value" && all_digits(v);
    if (el == "input") return in(a, {"type", "checked", "disabled"});
    if (in(el, {"col", "colgroup"})) return a == "span" && all_digits(v);
    if (in(el, {"blockquote", "q", "del", "ins"})) return a == "cite";
    return false;
}

// Finds the name of an SVG or MathML element, where case matters in XML. The parser's table
// restores SVG's mixed case, such as "linearGradient" for "lineargradient"; otherwise the known
// tag name is used, and last the source text in lower case. An element without source text and
// without a known tag gives an empty name, which unwraps it.
std::string foreign_name(const GumboElement& e) {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) return fixed;
    }
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// Collects the output of one part. It keeps no record of open elements: open hands the closing tag
// back to the caller, who has to write it after the children.
class Writer {
public:
    std::string out;
    bool drop_ids = false;  // for elements opened again after a cut

    // Writes the start tag and sets closing only when an end tag is due. closing stays empty for
    // unwrapped, skipped and void elements, and the walker reads that as nothing to close or
    // reopen. The children of an unwrapped element are still visited and written.
    void open(const GumboNode* node, bool parent_foreign, std::string& closing) {
        const GumboElement& e = node->v.element;
        const bool foreign = e.tag_namespace != GUMBO_NAMESPACE_HTML;
        std::string name = foreign ? foreign_name(e) : std::string(html_name(e.tag));
        if (!is_xml_name(name)) name.clear();
        if (name.empty()) return;  // unwrapped
        if (!foreign && name == "img" && !has_attribute(e, "src")) return;

        out += '<';
        out += name;
        // The namespace is declared where foreign content begins, and the foreign elements inside
        // inherit it. The source's own xmlns attributes are skipped below, since XML refuses the
        // same attribute twice.
        if (foreign && !parent_foreign) {
            if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
                out += " xmlns=\"";
                out += k_svg_ns;
                out += "\" xmlns:xlink=\"";
                out += k_xlink_ns;
                out += '"';
            } else {
                out += " xmlns=\"";
                out += k_mathml_ns;
                out += '"';
            }
        }
        // Collected and written once after the loop, because a center element, align and style all
        // end up in the one style attribute.
        std::string style;
        if (!foreign && e.tag == GUMBO_TAG_CENTER) style = "text-align: center";
        bool has_alt = false;
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            std::string_view an = a->name, av = a->value;
            if (foreign) {
                std::string full;
                if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) full = "xlink:";
                else if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) full = "xml:";
                else if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS || an == "xmlns") continue;
                // Only the local name is checked, as the prefix was chosen above: an XLink "href"
                // is written as "xlink:href". A name that brings an undeclared prefix of its own
                // contains a colon and is left out.
                if (!is_xml_name(an)) continue;
                full += an;
                attribute(full, av);
                continue;
            }
            if (an == "align" && takes_align(name)) {
                std::string v(av);
                std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (in(v, {"left", "right", "center", "justify"})) style = "text-align: " + v;
                continue;
            }
            if (an == "style") {
                // A center element with the style "color: red" thus becomes a div with
                // "text-align: center; color: red".
                if (!style.empty()) style += "; ";
                style += av;
                continue;
            }
            // The id was already written in the part where the element first opened, so repeating
            // it would give two elements the same one.
            if (an == "id" && drop_ids) continue;
            if (!keeps_attribute(name, an, av)) continue;
            if (an == "alt") has_alt = true;
            attribute(an, av);
        }
        if (!style.empty()) attribute("style", style);
        // XHTML requires alt on images, so a missing one is written as empty.
        if (name == "img" && !has_alt) out += " alt=\"\"";
        if (!foreign && is_void(name)) {
            out += "/>";
            return;
        }
        out += '>';
        closing = "</" + name + ">";
    }

    void text(const GumboNode* node) { append_escaped(out, node->v.text.text, false); }

    void comment(const GumboNode* node) {
        std::string body = node->v.text.text;
        // XML does not allow "--" inside a comment. Searching again from the same spot catches
        // longer runs: "a---b" becomes "a- --b" and then "a- - -b". A dash at the end would touch
        // the closing mark, so it gets a space.
        for (std::size_t at = body.find("--"); at != std::string::npos; at = body.find("--", at)) body.replace(at, 2, "- -");
        if (!body.empty() && body.back() == '-') body += ' ';
        out += "<!--";
        append_escaped(out, body, false);
        out += "-->";
    }

private:
    static bool has_attribute(const GumboElement& e, const char* name) {
        // An attribute that is present but empty counts as present.
        return gumbo_get_attribute(&e.attributes, name) != nullptr;
    }

    void attribute(std::string_view name, std::string_view value) {
        out += ' ';
        out += name;
        out += "=\"";
        append_escaped(out, value, true);
        out += '"';
    }
};

// The parser's own clean-up walks the tree recursively, so a book nested a million levels deep
// would overflow the stack there. Every block the parser takes is tracked instead, and what is
// left when the walk is done is freed in one flat pass.
struct TrackedHeap {
    std::unordered_set<void*> live;
    // Frees whatever was not released, so the tree is gone once this object is. It has to outlive
    // every use of the parser's output.
    ~TrackedHeap() {
        for (void* p : live) std::free(p);
    }
    static void* allocate(void* self, std::size_t size) {
        // malloc(0) may return null, which would look like running out of memory, so at least one
        // byte is asked for.
        void* p = std::malloc(size ? size : 1);
        if (!p) return nullptr;
        static_cast<TrackedHeap*>(self)->live.insert(p);
        return p;
    }
    static void release(void* self, void* p) {
        if (!p) return;
        static_cast<TrackedHeap*>(self)->live.erase(p);
        std::free(p);
    }
};


// Where a node begins in the source.
std::size_t source_offset(const GumboNode* node) {
    switch (node->type) {
        case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: return node->v.element.start_pos.offset;
        case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA: case GUMBO_NODE_COMMENT:
            return node->v.text.start_pos.offset;
        default: return 0;
    }
}

// The tree is walked with an explicit stack: a book's nesting must not drive recursion.
class PartWalker {
public:
    PartWalker(std::span<const std::size_t> cuts, std::size_t reserve) : cuts_(cuts) { w_.out.reserve(reserve); }

    // Visits the tree in document order and gives exactly one part more than there are cuts. The
    // root's frame has no closing text, since only its children are written. The parts are moved
    // out at the end, so a walker serves for one walk.
    std::vector<std::string> walk(const GumboNode* root) {
        stack_.push_back({root, 0, false, {}});
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            const GumboVector& kids = f.node->v.element.children;
            if (f.next >= kids.length) {
                w_.out += f.closing;
                stack_.pop_back();
                continue;
            }
            // The child index is advanced before visit is called, because visit may push a frame
            // and move the stack, after which f must not be used.
            const auto* child = static_cast<const GumboNode*>(kids.data[f.next++]);
            visit(child, f.foreign);
        }
        // Cuts beyond the start of the last node were never reached; they get empty parts, so that
        // callers can match parts to cuts by index.
        parts_.push_back(std::move(w_.out));
        while (parts_.size() < cuts_.size() + 1) parts_.emplace_back();
        return std::move(parts_);
    }

private:
    // One open element: the next child to visit, whether the element is foreign, and the end tag
    // to write when its children are done.
    struct Frame {
        const GumboNode* node;
        unsigned next;
        bool foreign;
        std::string closing;
    };

    void visit(const GumboNode* child, bool parent_foreign) {
        // Checked before the node is written, so a node starting exactly at a cut opens the new
        // part. Nodes are not split: a text that begins before a cut stays whole in the earlier
        // part. The cuts must be in ascending order.
        if (next_cut_ < cuts_.size() && source_offset(child) >= cuts_[next_cut_]) cut(source_offset(child));
        switch (child->type) {
            case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA:
                w_.text(child);
                break;
            case GUMBO_NODE_COMMENT:
                w_.comment(child);
                break;
            case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: {
                const GumboElement& e = child->v.element;
                const bool foreign = e.tag_namespace != GUMBO_NAMESPACE_HTML;
                // No frame is pushed, so the content is passed over together with the element.
                if (!foreign && dropped_whole(e.tag)) break;
                std::string closing;
                w_.open(child, parent_foreign, closing);
                // Pushed even when no tag was written, so that the children of an unwrapped
                // element are reached.
                stack_.push_back({child, 0, foreign, std::move(closing)});
                break;
            }
            default:
                break;
        }
    }

    // Ends the part at every cut the offset has passed: what is open is closed, and opened again
    // in the part that follows.
    void cut(std::size_t offset) {
        // Innermost first, as nesting requires. The frames keep their closing text, because the
        // reopened elements have to be closed again in the new part.
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) w_.out += it->closing;
        std::string reopen;
        // Starts above the root, which has no tag, and runs outermost first. With a div holding
        // two paragraphs and a cut at the second, the first part ends with the div closed and the
        // next begins with the div again, attributes included but without its id.
        for (std::size_t k = 1; k < stack_.size(); ++k) {
            if (stack_[k].closing.empty()) continue;
            Writer again;
            again.drop_ids = true;
            std::string closing;
            // Passing the parent's kind again makes a reopened svg root declare its namespaces in
            // the new part too.
            again.open(stack_[k].node, stack_[k - 1].foreign, closing);
            reopen += again.out;
        }
        // One node may pass several cuts. With cuts at 10 and 20 and the next node at 25, the
        // first push ends the running part, the second adds an empty one, and the reopened tags go
        // only into the part after that.
        while (next_cut_ < cuts_.size() && offset >= cuts_[next_cut_]) {
            parts_.push_back(std::move(w_.out));
            w_.out.clear();
            ++next_cut_;
        }
        w_.out = std::move(reopen);
    }

    std::span<const std::size_t> cuts_;
    std::size_t next_cut_ = 0;
    Writer w_;
    std::vector<Frame> stack_;
    std::vector<std::string> parts_;
};

}  // namespace

std::vector<std::string> html_fragment_to_xhtml_parts(std::string_view html, std::span<const std::size_t> cuts) {
    // The parser's cost grows with nesting depth times length: markup nested past the limit is
    // flattened first, the cuts moved with it.
    std::vector<std::size_t> moved_cuts(cuts.begin(), cuts.end());
    // Without a result, html and cuts are used as given. Otherwise both views are pointed at flat
    // and moved_cuts, which stay alive until the function returns; foreign_name still reads tag
    // names from that text during the walk.
    const std::optional<std::string> flat = flatten_deep_html(html, moved_cuts);
    if (flat) {
        html = *flat;
        cuts = moved_cuts;
    }
    TrackedHeap heap;
    GumboOptions options = kGumboDefaultOptions;
    // The output is not handed to the parser's own destroy function; heap frees the tree when it
    // goes out of scope, after the parts have been built as independent strings.
    options.allocator = &TrackedHeap::allocate;
    options.deallocator = &TrackedHeap::release;
    options.userdata = &heap;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    // Parse errors are not recorded, as nothing here reads them.
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    // Even a failed parse gives the promised number of parts, all empty.
    if (!output) return std::vector<std::string>(cuts.size() + 1);
    // With a single part the output is expected to be slightly longer than the source, so an
    // eighth is added: 8000 bytes reserve 9000. With cuts nothing is reserved.
    PartWalker walker(cuts, cuts.empty() ? html.size() + html.size() / 8 : 0);
    return walker.walk(output->root);
}

std::string html_fragment_to_xhtml(std::string_view html) {
    // There is at least one part even without cuts, so front() is valid.
    return std::move(html_fragment_to_xhtml_parts(html, {}).front());
}

}  // namespace orvel::util
