#include "web/html_tree.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "util/unicode.h"

namespace orvel::web {
namespace {

constexpr std::array<std::string_view, 26> k_paragraph_closers = {
    "p",      "h1",     "h2",      "h3",     "h4",   "h5",    "h6",     "ul",      "ol",
    "hr",     "dl",     "div",     "pre",    "nav",  "main",  "form",   "table",   "aside",
    "header", "footer", "figure",  "section", "article", "address", "blockquote", "fieldset"};

constexpr std::array<std::string_view, 14> k_void_elements = {"area", "base",  "br",   "col",   "embed",  "hr",    "img",
                                                              "input", "link", "meta", "param", "source", "track", "wbr"};

bool in_list(std::string_view name, auto const& list) { return std::find(list.begin(), list.end(), name) != list.end(); }

struct ImplicitClose {
    std::vector<std::string_view> closing;
    std::vector<std::string_view> boundary;
};

const ImplicitClose* implicit_close_for(std::string_view name) {
    static const ImplicitClose li{{"li"}, {"ul", "ol"}};
    static const ImplicitClose dt_dd{{"dt", "dd"}, {"dl"}};
    static const ImplicitClose tr{{"tr", "td", "th"}, {"table", "tbody", "thead", "tfoot", "tr"}};
    static const ImplicitClose cell{{"td", "th"}, {"table", "tbody", "thead", "tfoot", "tr"}};
    static const ImplicitClose option{{"option"}, {"table", "tbody", "thead", "tfoot", "tr"}};
    if (name == "li") return &li;
    if (name == "dt" || name == "dd") return &dt_dd;
    if (name == "tr") return &tr;
    if (name == "td" || name == "th") return &cell;
    if (name == "option") return &option;
    return nullptr;
}

// The stack of open elements, with the stack positions of each name, so that finding the
// nearest open element of a name is constant time however deep the page nests: a plain
// top-down walk would make a stray end tag under 200,000 open divs cost 200,000 steps.
class OpenElements {
public:
    explicit OpenElements(const HtmlTree& tree) : tree_(tree) { stack_.push_back(0); }

    NodeIndex top() const { return stack_.back(); }
    std::size_t size() const { return stack_.size(); }
    const std::string& name_at(std::size_t pos) const { return tree_.nodes[stack_[pos]].name; }

    void push(NodeIndex n) {
        positions_[tree_.nodes[n].name].push_back(stack_.size());
        stack_.push_back(n);
    }
    // Removes the element at pos and everything above it; the root (pos 0) stays.
    void pop_to(std::size_t pos) {
        while (stack_.size() > pos && stack_.size() > 1) {
            auto it = positions_.find(tree_.nodes[stack_.back()].name);
            it->second.pop_back();
            stack_.pop_back();
        }
    }
    // The highest stack position holding an element of that name (never the root), or 0.
    std::size_t nearest(std::string_view name) const {
        auto it = positions_.find(name);
        return it == positions_.end() || it->second.empty() ? 0 : it->second.back();
    }

    // The lowest stack position above floor holding an element of that name, or 0.
    std::size_t lowest_above(std::string_view name, std::size_t floor) const {
        auto it = positions_.find(name);
        if (it == positions_.end()) return 0;
        auto above = std::upper_bound(it->second.begin(), it->second.end(), floor);
        return above == it->second.end() ? 0 : *above;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    const HtmlTree& tree_;
    std::vector<NodeIndex> stack_;
    std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> positions_;
};

NodeIndex append_node(HtmlTree& tree, NodeIndex parent, HtmlNode node) {
    const auto index = static_cast<NodeIndex>(tree.nodes.size());
    node.parent = parent;
    tree.nodes.push_back(std::move(node));
    tree.nodes[parent].children.push_back(index);
    return index;
}

void add_text(HtmlTree& tree, NodeIndex parent, std::string&& text) {
    if (text.empty()) return;
    auto& children = tree.nodes[parent].children;
    if (!children.empty() && tree.nodes[children.back()].name == "#text") {
        tree.nodes[children.back()].text += text;
        return;
    }
    HtmlNode node;
    node.name = "#text";
    node.text = std::move(text);
    append_node(tree, parent, std::move(node));
}

void start_element(HtmlTree& tree, OpenElements& open, util::MarkupToken&& token) {
    // "<x:#text>" has the local name of the tree's own text nodes; such a tag is dropped
    // rather than taken for one.
    if (token.name.starts_with('#')) return;
    if (in_list(token.name, k_paragraph_closers) && open.size() > 1 && open.name_at(open.size() - 1) == "p")
        open.pop_to(open.size() - 1);
    if (const ImplicitClose* rule = implicit_close_for(token.name)) {
        // What is closed is the outermost element of the closing set above the nearest
        // boundary, so that a row start closes the open row together with its open cell
        // (stopping at the cell would nest the new row inside the old one).
        std::size_t boundary = 0;
        for (auto n : rule->boundary)
            if (!in_list(n, rule->closing)) boundary = std::max(boundary, open.nearest(n));
        std::size_t closing = 0;
        for (auto n : rule->closing)
            if (std::size_t at = open.lowest_above(n, boundary); at > 0 && (closing == 0 || at < closing)) closing = at;
        if (closing > 0) open.pop_to(closing);
    }
    HtmlNode node;
    node.name = std::move(token.name);
    node.attributes = std::move(token.attributes);
    const bool push = !token.self_closing && !in_list(node.name, k_void_elements);
    const NodeIndex index = append_node(tree, open.top(), std::move(node));
    if (push) open.push(index);
}

// ",", fullwidth "，" (EF BC 8C) and ideographic "、" (E3 80 81), found by their bytes: a
// multi-byte sequence cannot start inside another character of valid text.
std::uint32_t count_commas(std::string_view text) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',') ++n;
        else if (c == '\xEF' && text.substr(i, 3) == "\xEF\xBC\x8C") ++n;
        else if (c == '\xE3' && text.substr(i, 3) == "\xE3\x80\x81") ++n;
    }
    return n;
}

// Index order is document order, so a node's subtree is the index range up to the one after
// its last descendant: scans of it need no stack however deep it nests.
std::size_t subtree_end(const HtmlTree& tree, NodeIndex node) {
    std::size_t i = node;
    while (!tree.nodes[i].children.empty()) i = tree.nodes[i].children.back();
    return i + 1;
}

}  // namespace

HtmlTree build_html_tree(std::string_view text) {
    HtmlTree tree;
    HtmlNode root;
    root.name = "#root";
    tree.nodes.push_back(std::move(root));
    OpenElements open(tree);
    util::MarkupTokenStream stream(text);
    util::MarkupToken token;
    while (stream.next(token)) {
        switch (token.kind) {
            case util::MarkupToken::Kind::Text: add_text(tree, open.top(), std::move(token.text)); break;
            case util::MarkupToken::Kind::EndTag:
                if (std::size_t at = open.nearest(token.name); at > 0) open.pop_to(at);
                break;
            case util::MarkupToken::Kind::StartTag: start_element(tree, open, std::move(token)); break;
        }
    }
    return tree;
}

void collect_text(const HtmlTree& tree, NodeIndex node, std::string& out) {
    for (std::size_t i = node, end = subtree_end(tree, node); i < end; ++i)
        if (tree.nodes[i].name == "#text") out += tree.nodes[i].text;
}

std::size_t text_length(const HtmlTree& tree, NodeIndex node) {
    std::string text;
    collect_text(tree, node, text);
    return TreeMeasures::Run::of(text).length();
}

std::size_t link_text_length(const HtmlTree& tree, NodeIndex node) {
    // Links are counted where they start; the subtree of a counted link is passed over.
    std::size_t total = 0;
    std::vector<NodeIndex> stack{node};
    while (!stack.empty()) {
        const NodeIndex n = stack.back();
        stack.pop_back();
        if (tree.nodes[n].name == "a") {
            total += text_length(tree, n);
            continue;
        }
        for (NodeIndex c : tree.nodes[n].children) stack.push_back(c);
    }
    return total;
}

std::vector<NodeIndex> find_elements(const HtmlTree& tree, std::string_view name) {
    std::vector<NodeIndex> out;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i)
        if (tree.nodes[i].name == name) out.push_back(static_cast<NodeIndex>(i));
    return out;
}

std::optional<std::string_view> attr_value(const HtmlNode& node, std::string_view name) {
    for (const auto& a : node.attributes)
        if (a.name == name) return std::string_view(a.value);
    return std::nullopt;
}

std::optional<NodeIndex> has_img(const HtmlTree& tree, NodeIndex node) {
    for (std::size_t i = node, end = subtree_end(tree, node); i < end; ++i)
        if (tree.nodes[i].name == "img") return static_cast<NodeIndex>(i);
    return std::nullopt;
}

TreeMeasures::Run TreeMeasures::Run::of(std::string_view text) {
    Run r;
    r.empty = text.empty();
    bool in_word = false;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        bool space;
        if (b < 0x80) {  // most page text: no decoding, no property lookup
            space = b == ' ' || (b >= '\t' && b <= '\r');
            ++pos;
        } else {
            space = util::is_white_space(util::decode_utf8(text, pos));
        }
        if (first) r.starts_in_word = !space;
        first = false;
        if (!space) {
            ++r.chars;
            if (!in_word) ++r.words;
        }
        in_word = !space;
    }
    r.ends_in_word = in_word;
    return r;
}

void TreeMeasures::Run::append(const Run& next) {
    if (next.empty) return;
    if (empty) {
        *this = next;
        return;
    }
    chars += next.chars;
    words += next.words;
    if (ends_in_word && next.starts_in_word) --words;  // one word across the join
    ends_in_word = next.ends_in_word;
}

TreeMeasures::TreeMeasures(const HtmlTree& tree) : entries_(tree.nodes.size()) {
    // Children always come after their parent, so a backward pass finds every child done.
    for (std::size_t i = tree.nodes.size(); i-- > 0;) {
        const HtmlNode& node = tree.nodes[i];
        Entry& e = entries_[i];
        if (node.name == "#text") {
            e.run = Run::of(node.text);
            e.commas = count_commas(node.text);
            continue;
        }
        for (NodeIndex c : node.children) {
            const Entry& ce = entries_[c];
            e.run.append(ce.run);
            e.link_length += ce.link_length;
            e.commas += ce.commas;
            if (e.first_img == k_no_node) e.first_img = ce.first_img;
        }
        if (node.name == "a") e.link_length = static_cast<std::uint32_t>(e.run.length());
        if (node.name == "img") e.first_img = static_cast<NodeIndex>(i);
    }
}

std::size_t TreeMeasures::text_length(NodeIndex n) const { return at(n).run.length(); }

std::optional<NodeIndex> TreeMeasures::first_img(NodeIndex n) const {
    const NodeIndex img = at(n).first_img;
    return img == k_no_node ? std::nullopt : std::optional<NodeIndex>(img);
}

double TreeMeasures::link_density(NodeIndex n) const {
    const std::size_t len = text_length(n);
    return len == 0 ? 0.0 : static_cast<double>(link_text_length(n)) / static_cast<double>(len);
}

}  // namespace orvel::web
