#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/markup.h"

// The small document tree the article extractor works on: built from our own tokenizer with a
// handful of repair rules (no implied html, body or tbody elements, table text stays in place),
// held in one arena addressed by index so that deep pages cost no recursion.
namespace orvel::web {

using NodeIndex = std::uint32_t;
inline constexpr NodeIndex k_no_node = 0xFFFFFFFFu;

struct HtmlNode {
    std::optional<NodeIndex> parent;                 // absent only for the root
    std::string name;                                // lower case; "#root" or "#text" for those nodes
    std::vector<util::MarkupAttribute> attributes;   // in source order, duplicates kept
    std::string text;                                // character data of a "#text" node
    std::vector<NodeIndex> children;                 // in document order
};

// Index order is document order; node 0 is the root. A deque, so that growing a tree of
// millions of nodes never holds the old and the new array at once.
struct HtmlTree {
    std::deque<HtmlNode> nodes;
    const HtmlNode& operator[](NodeIndex i) const { return nodes[i]; }
    std::size_t size() const { return nodes.size(); }
};

HtmlTree build_html_tree(std::string_view text);

// Appends the text of every text node at or below the node, in document order, with nothing
// between the pieces.
void collect_text(const HtmlTree& tree, NodeIndex node, std::string& out);
// The characters of the node's text once its words are joined by single spaces.
std::size_t text_length(const HtmlTree& tree, NodeIndex node);
// The text length of the links at or below the node; a link inside a link counts once.
std::size_t link_text_length(const HtmlTree& tree, NodeIndex node);
std::vector<NodeIndex> find_elements(const HtmlTree& tree, std::string_view name);
std::optional<std::string_view> attr_value(const HtmlNode& node, std::string_view name);
// The node itself when it is an img, else the first img below it in document order.
std::optional<NodeIndex> has_img(const HtmlTree& tree, NodeIndex node);

// The measures above for every node at once, summed bottom-up in one pass, so that scoring a
// page asks each node's numbers in constant time (the same counts as the functions above).
class TreeMeasures {
public:
    explicit TreeMeasures(const HtmlTree& tree);
    std::size_t text_length(NodeIndex n) const;
    std::size_t link_text_length(NodeIndex n) const { return at(n).link_length; }
    // Commas of the node's text: ",", fullwidth "，" and ideographic "、".
    std::size_t commas(NodeIndex n) const { return at(n).commas; }
    std::optional<NodeIndex> first_img(NodeIndex n) const;
    // Link text length over text length; 0 without text.
    double link_density(NodeIndex n) const;

    // Word statistics of a run of text; runs combine in order like their texts joined. The
    // counts are 32-bit like the node indices: a tree's text is far below 4 GiB.
    struct Run {
        std::uint32_t chars = 0;  // non-space characters
        std::uint32_t words = 0;
        bool empty = true;        // no character at all
        bool starts_in_word = false;
        bool ends_in_word = false;
        void append(const Run& next);
        static Run of(std::string_view text);
        std::size_t length() const { return words == 0 ? 0 : std::size_t(chars) + words - 1; }
    };

private:
    struct Entry {
        Run run;
        std::uint32_t link_length = 0;
        std::uint32_t commas = 0;
        NodeIndex first_img = k_no_node;
    };
    const Entry& at(NodeIndex n) const { return entries_[n]; }
    std::vector<Entry> entries_;
};

}  // namespace orvel::web
