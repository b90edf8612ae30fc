/*
 * Extracts the main article of a page as reduced HTML, plain text and a list of image addresses.
 * extract_readable strips script-like blocks from the text, builds a tree from the rest, reads the
 * metadata and measures the tree once. Each attempt then scores the ancestors of text paragraphs,
 * picks one node, and lets Writer turn that node's children into HTML. A thin result on a long
 * page is tried again with weaker Cleaning on the same tree. The paragraph scan and Writer both
 * ask skipped, so a block it rejects is neither scored nor written.
 */
#include "web/readability.h"

#include <algorithm>
#include <array>

#include "util/markup.h"
#include "util/regex.h"
#include "util/unicode.h"

namespace orvel::web {
namespace {

// The cleaning steps a retry relaxes, one more each time, on a long page where the first
// pass finds too little: the class and id words that skip a block, that weigh a block, and
// the dropping of link-heavy blocks.
struct Cleaning {
    bool skip_by_class = true;
    bool weigh_classes = true;
    bool drop_link_blocks = true;
};

// A first pass with fewer characters than this, on a page with at least the second number of
// characters of text, is retried with relaxed cleaning; the longest result is kept.
constexpr std::size_t k_enough_article_chars = 500;
constexpr std::size_t k_long_page_chars = 1000;

constexpr std::array<std::string_view, 9> k_stripped = {"script", "canvas", "iframe", "object", "select",
                                                        "style",  "svg",    "template", "textarea"};

bool is_word_char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    const char32_t c = util::decode_utf8(s, pos);
    return c == '_' || util::is_alphanumeric(c);
}

// The first closing tag of one name at or after a position, remembered, so that the starts of
// that name never search the same stretch twice.
struct CloseFinder {
    std::string_view name;
    bool searched = false;
    bool none = false;  // no closing tag after `from`: no later start of this name closes
    std::size_t from = 0, at = 0, end = 0;

    // Where the next closing tag at or after pos starts and ends; false when there is none.
    bool find(std::string_view s, std::size_t pos) {
        if (none) return false;
        // The remembered tag still serves when it lies at or after pos and the search for it began
        // no later than pos. If a search from 10 found a tag at 50, a start at 30 gets 50 again,
        // and one at 60 searches anew.
        if (searched && from <= pos && at >= pos) return true;
        searched = true;
        from = pos;
        for (std::size_t lt = s.find("</", pos); lt != std::string_view::npos; lt = s.find("</", lt + 1)) {
            if (!util::iequals_ascii_at(s, lt + 2, name)) continue;
            std::size_t p = lt + 2 + name.size();
            while (p < s.size()) {
                std::size_t q = p;
                if (!util::is_white_space(util::decode_utf8(s, q))) break;
                p = q;
            }
            if (p < s.size() && s[p] == '>') {
                at = lt;
                end = p + 1;
                return true;
            }
        }
        none = true;
        return false;
    }
};

// The pattern has no word boundaries, so it also hits inside longer words: "maintenance" counts
// through main. It is built once, on the first call.
const util::Regex& positive_hints() {
    static const util::Regex re("(?i)article|body|content|entry|hentry|h-entry|main|page|post|text|blog|story|prose|markdown");
    return re;
}

const util::Regex& negative_hints() {
    static const util::Regex re(
        "(?i)-ad-|\\bads?\\b|advert|banner|breadcrumb|combx|comment|community|cookie|disqus|extra|footer|gdpr|header|"
        "legends|menu|modal|nav|newsletter|outbrain|pager|pagination|popup|promo|related|remark|replies|rss|share|"
        "shoutbox|sidebar|skyscraper|social|sponsor|subscribe|taboola|tags|tool|widget|recommend");
    return re;
}

// The class and id of an element, lower-cased; nothing when blank.
std::optional<std::string> class_id_text(const HtmlNode& node) {
    if (node.attributes.empty()) return std::nullopt;
    std::string text(attr_value(node, "class").value_or(""));
    // The space keeps the class and the id from running together into a word that neither holds.
    text += ' ';
    text += attr_value(node, "id").value_or("");
    if (util::trim_ws(text).empty()) return std::nullopt;
    return util::to_lower_full(text);
}

bool in_names(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The start score of a container before any paragraph adds to it. Negative values set lists, forms
// and headings back, so they need more text below them to be chosen.
double tag_base(std::string_view name) {
    if (name == "article") return 15;
    if (name == "main") return 10;
    if (name == "div") return 5;
    if (in_names(name, {"td", "pre", "section", "blockquote"})) return 3;
    if (in_names(name, {"ol", "ul", "dl", "form"})) return -3;
    if (in_names(name, {"h1", "h2", "h3", "h4", "h5", "h6", "th"})) return -5;
    return 0;
}

// Both word lists may match one element, and then the weights cancel: "post-comments" gets -25 and
// +25, which is 0.
double class_weight(const HtmlNode& node, const Cleaning& cleaning) {
    if (!cleaning.weigh_classes) return 0;
    auto text = class_id_text(node);
    if (!text) return 0;
    double w = 0;
    if (negative_hints().is_match(*text)) w -= 25;
    if (positive_hints().is_match(*text)) w += 25;
    return w;
}

// Tests run from the tag name to the attributes, and the order matters: an img or picture returns
// before the hidden tests but after the class words. A positive word saves a block from a negative
// one, so a div of class "main-nav" stays while one of class "nav" goes. The class words do not
// drop article, body or main.
bool skipped(const HtmlTree& tree, NodeIndex n, const TreeMeasures& m, const Cleaning& cleaning) {
    const HtmlNode& node = tree[n];
    if (in_names(node.name, {"nav", "form", "menu", "link", "meta", "head", "aside", "input", "style", "title", "footer",
                             "button", "select", "dialog", "script", "textarea", "noscript"}))
        return true;
    if (node.name == "header" && m.text_length(n) < 300) return true;
    if (node.attributes.empty()) return false;
    if (auto text = cleaning.skip_by_class ? class_id_text(node) : std::nullopt;
        text && negative_hints().is_match(*text) && !positive_hints().is_match(*text) &&
        !in_names(node.name, {"article", "body", "main"}))
        return true;
    if (node.name == "img" || node.name == "picture") return false;
    if (attr_value(node, "hidden")) return true;
    return attr_value(node, "aria-hidden") == std::optional<std::string_view>("true");
}

std::vector<NodeIndex> paragraphs(const HtmlTree& tree, const TreeMeasures& m, const Cleaning& cleaning) {
    // Parents come before their children, so one forward pass knows each node's way up.
    std::vector<bool> below_skipped(tree.size(), false);
    std::vector<NodeIndex> out;
    // The loop starts at 1 because the root, node 0, has no parent to dereference.
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const auto n = static_cast<NodeIndex>(i);
        const NodeIndex parent = *tree[n].parent;
        below_skipped[i] = (parent != 0 && below_skipped[parent]) || skipped(tree, n, m, cleaning);
        // Blocks can nest: a p inside a td gives two entries, and each is scored from its own
        // parent up.
        if (!below_skipped[i] && in_names(tree[n].name, {"p", "td", "li", "h2", "h3", "pre", "blockquote"})) out.push_back(n);
    }
    return out;
}

// The node whose children make the article.
NodeIndex choose_article(const HtmlTree& tree, const TreeMeasures& m, const Cleaning& cleaning) {
    std::vector<double> score(tree.size(), 0.0);
    std::vector<bool> candidate(tree.size(), false);
    for (NodeIndex p : paragraphs(tree, m, cleaning)) {
        const std::size_t length = m.text_length(p);
        if (length < 25) continue;
        // A paragraph of length 250 with 2 commas earns 2 + 1 + 2.5 = 5.5 points. Its parent gets
        // 5.5, the next level 2.75 and the third about 1.83. Length adds at most 3, reached at
        // 300.
        const double points = static_cast<double>(m.commas(p)) + 1.0 + std::min(static_cast<double>(length) / 100.0, 3.0);
        std::optional<NodeIndex> a = tree[p].parent;
        for (int level = 1; level <= 3 && a && *a != 0; ++level, a = tree[*a].parent) {
            if (!candidate[*a]) {
                candidate[*a] = true;
                score[*a] = tag_base(tree[*a].name) + class_weight(tree[*a], cleaning);
            }
            score[*a] += points / level;
        }
    }
    std::optional<NodeIndex> best;
    double best_score = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        if (!candidate[i]) continue;
        const double final_score = score[i] * (1.0 - m.link_density(static_cast<NodeIndex>(i)));
        // The first candidate is taken whatever its score, even below zero; after that a tie keeps
        // the earlier node.
        if (!best || final_score > best_score) {
            best = static_cast<NodeIndex>(i);
            best_score = final_score;
        }
    }
    if (!best) {
        for (std::size_t i = 0; i < tree.size(); ++i)
            if (tree.nodes[i].name == "body") return static_cast<NodeIndex>(i);
        return 0;
    }
    NodeIndex current = *best;
    while (true) {
        const auto parent = tree[current].parent;
        if (!parent || *parent == 0 || tree[*parent].name == "body" || tree[*parent].name == "html") break;
        const std::size_t len = m.text_length(current);
        // Climbs while the node is short and its parent holds more than twice its text with few
        // links. From a length of 200 a parent of 450 passes (450 > 400); the next step then needs
        // more than 900.
        if (len >= 500 || m.text_length(*parent) <= 2 * len || m.link_density(*parent) >= 0.35) break;
        current = *parent;
    }
    return current;
}

// The first usable address among an image's source attributes.
std::optional<std::string> image_address(const HtmlNode& img, const util::Url& base) {
    // Lazy-loading attributes come before src, which on such images often holds only a
    // placeholder.
    for (std::string_view name : {"data-src", "data-original", "data-lazy-src", "data-actualsrc", "data-url", "src"}) {
        auto v = attr_value(img, name);
        if (!v) continue;
        const std::string_view t = util::trim_ws(*v);
        if (t.empty() || t.starts_with("data:")) continue;
        if (auto url = resolve_url(base, t)) return url;
    }
    for (std::string_view name : {"data-srcset", "srcset"}) {
        auto v = attr_value(img, name);
        if (!v) continue;
        std::string_view last;
        std::string_view list = *v;
        while (true) {
            const std::size_t comma = list.find(',');
            std::string_view part = util::trim_ws(list.substr(0, comma));
            std::size_t word_end = 0;
            while (word_end < part.size()) {
                std::size_t q = word_end;
                if (util::is_white_space(util::decode_utf8(part, q))) break;
                word_end = q;
            }
            // Each entry is an address and an optional descriptor, and the last entry wins: "a.jpg
            // 480w, b.jpg 800w" gives b.jpg. Descriptors are not compared.
            if (word_end > 0) last = part.substr(0, word_end);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        if (last.empty()) continue;
        if (auto url = resolve_url(base, last)) return url;
    }
    return std::nullopt;
}

// Turns a subtree into article HTML by working through a stack of steps instead of recursing. It
// keeps references to the tree, measures, base, title, cleaning and output, so these must outlive
// it; extract_readable creates and uses it within one expression.
class Writer {
public:
    Writer(const HtmlTree& tree, const TreeMeasures& m, const util::Url& base, const std::optional<std::string>& title,
           const Cleaning& cleaning, ReadableArticle& out)
        : tree_(tree), m_(m), base_(base), title_(title), cleaning_(cleaning), out_(out), heading_seen_(!title) {}

    // Writes the children of the node, depth-first with an explicit stack (pages nest deeply).
    void write_children(NodeIndex parent) {
        push_children(parent);
        while (!work_.empty()) {
            // The step is moved out before visit runs, because visit pushes to work_ and may
            // reallocate it.
            Step step = std::move(work_.back());
            work_.pop_back();
            if (step.node == k_no_node) out_.content += step.close;
            else visit(step.node);
        }
    }

private:
    struct Step {
        NodeIndex node = k_no_node;  // k_no_node: write `close`
        std::string close;
    };

    void push_children(NodeIndex n) {
        const auto& children = tree_[n].children;
        // Pushed in reverse, so that the first child is popped first and document order holds.
        for (auto it = children.rbegin(); it != children.rend(); ++it) work_.push_back({*it, {}});
    }
    void wrap(NodeIndex n, std::string open, std::string close) {
        out_.content += open;
        // The close goes below the children on the stack and is written after everything they
        // push. For a p with two children the pops run first child, second child, closing tag.
        work_.push_back({k_no_node, std::move(close)});
        push_children(n);
    }

    bool drop_as_links(NodeIndex n, const HtmlNode& node) const {
        if (!cleaning_.drop_link_blocks) return false;
        if (!in_names(node.name, {"p", "ul", "ol", "div", "section"})) return false;
        const std::size_t len = m_.text_length(n);
        // Applies to lengths from 1 to 399: longer blocks stay however many links they hold, and
        // empty ones are left to visit.
        if (len < 1 || len > 399 || m_.link_density(n) <= 0.6) return false;
        // The node itself is never an img, so an img below it is in one of its children.
        return !m_.first_img(n);
    }

    void write_image(const HtmlNode& img) {
        auto address = image_address(img, base_);
        if (!address) return;
        if (attr_value(img, "width") == std::optional<std::string_view>("1") ||
            attr_value(img, "height") == std::optional<std::string_view>("1"))
            return;  // a tracking pixel
        // The number is the index the address is about to get in images, so the tag must be built
        // before the push: the first image is __IMG0__.
        out_.content += "<img src=\"__IMG" + std::to_string(out_.images.size()) + "__\" alt=\"" +
                        util::escape_html(attr_value(img, "alt").value_or("")) + "\"/>";
        out_.images.push_back(std::move(*address));
    }

    void visit(NodeIndex n) {
        const HtmlNode& node = tree_[n];
        if (node.name == "#text") {
            out_.content += util::escape_html(node.text);
            return;
        }
        if (skipped(tree_, n, m_, cleaning_) || drop_as_links(n, node)) return;
        const std::string& name = node.name;
        if (name == "a") {
            std::optional<std::string> href;
            if (auto v = attr_value(node, "href")) href = resolve_link_href(base_, *v);
            // A link without a usable target loses its tag but keeps its content.
            if (href) wrap(n, "<a href=\"" + util::escape_html(*href) + "\">", "</a>");
            else push_children(n);
            return;
        }
        // Only the first h1 that is not skipped is compared with the title, and it is left out
        // when the two agree. Later ones are written as ordinary allowed tags. Without a title
        // heading_seen_ starts out true, so no h1 is compared.
        if (name == "h1" && !heading_seen_) {
            heading_seen_ = true;
            std::string text;
            collect_text(tree_, n, text);
            if (same_heading(title_, util::collapse_whitespace(text))) return;
            wrap(n, "<h1>", "</h1>");
            return;
        }
        if (name == "br" || name == "hr") {
            out_.content += "<" + name + "/>";
            return;
        }
        if (name == "img") {
            write_image(node);
            return;
        }
        if (name == "picture") {
            if (auto img = m_.first_img(n)) write_image(tree_[*img]);
            return;
        }
        if (is_allowed(name)) {
            if (in_names(name, {"p", "li", "figure", "blockquote"}) && m_.text_length(n) == 0 && !m_.first_img(n)) return;
            wrap(n, "<" + name + ">", "</" + name + ">");
            return;
        }
        if (in_names(name, {"div", "main", "center", "header", "section", "article", "address", "details", "summary"})) {
            wrap(n, "<div>", "</div>");
            return;
        }
        // Other tags, such as span, vanish while their content is kept.
        push_children(n);
    }

    static bool is_allowed(std::string_view name) {
        static constexpr std::array<std::string_view, 47> allowed = {
            "p",  "h1",  "h2",    "h3",    "h4",         "h5",   "h6",      "ul",    "ol",    "li",  "blockquote", "pre",
            "code", "em", "strong", "b",   "i",          "u",    "s",       "sub",   "sup",   "br",  "hr",         "figure",
            "figcaption", "table", "thead", "tbody", "tfoot", "tr", "th",   "td",    "dl",    "dt",  "dd",         "mark",
            "small", "abbr", "cite", "q",  "kbd",        "del",  "ins",     "caption", "ruby", "rt", "rp"};
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    }

    const HtmlTree& tree_;
    const TreeMeasures& m_;
    const util::Url& base_;
    const std::optional<std::string>& title_;
    const Cleaning& cleaning_;
    ReadableArticle& out_;
    bool heading_seen_;
    std::vector<Step> work_;
};

std::string normalize_heading(std::string_view text) { return util::to_lower_full(util::collapse_whitespace(text)); }

}  // namespace

std::string strip_blocks(std::string_view s) {
    std::array<CloseFinder, k_stripped.size()> closers;
    for (std::size_t i = 0; i < k_stripped.size(); ++i) closers[i].name = k_stripped[i];
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = s.find('<', pos);
        if (lt == std::string_view::npos) break;
        pos = lt + 1;
        for (auto& closer : closers) {
            if (!util::iequals_ascii_at(s, lt + 1, closer.name) || is_word_char_at(s, lt + 1 + closer.name.size())) continue;
            if (closer.find(s, lt + 1 + closer.name.size())) {
                // Text up to the tag is copied, and a space stands in for the block so that the
                // words around it do not join: "a", a script block and "b" give "a b".
                out.append(s.substr(copied, lt - copied));
                out += ' ';
                // Both move past the closing tag, so tags inside a removed block are not seen. For
                // a start that has no closing tag, pos stays just after its bracket and the text
                // is kept.
                copied = pos = closer.end;
            }
            break;
        }
    }
    out.append(s.substr(copied));
    return out;
}

bool is_skipped_node(const HtmlTree& tree, NodeIndex n, const TreeMeasures& m) {
    return skipped(tree, n, m, Cleaning{});
}

std::vector<NodeIndex> candidate_paragraphs(const HtmlTree& tree, const TreeMeasures& m) {
    return paragraphs(tree, m, Cleaning{});
}

// Headings match when they are equal after case and white space are levelled, or when one contains
// the other and the contained one has more than 8 characters. "News", with 4, does not match "News
// of the week"; an empty heading matches nothing.
bool same_heading(const std::optional<std::string>& title, std::string_view heading) {
    if (!title) return false;
    const std::string t = normalize_heading(*title);
    const std::string h = normalize_heading(heading);
    if (t.empty()) return false;
    if (t == h) return true;
    if (t.find(h) != std::string::npos && util::char_count(h) > 8) return true;
    return h.find(t) != std::string::npos && util::char_count(t) > 8;
}

std::optional<std::string> resolve_link_href(const util::Url& base, std::string_view href) {
    const std::string_view t = util::trim_ws(href);
    if (t.empty() || t.front() == '#') return std::nullopt;
    // A mail address is returned unresolved, since resolve_url keeps only http and https.
    if (util::ascii_lower(t.substr(0, 7)) == "mailto:") return std::string(t);
    return resolve_url(base, t);
}

ReadableArticle extract_readable(std::string_view html, const util::Url& base) {
    const std::string stripped = strip_blocks(html);
    const HtmlTree tree = build_html_tree(stripped);
    ReadableArticle article;
    article.meta = extract_page_metadata(html, tree, base);
    const TreeMeasures measures(tree);
    auto attempt = [&](const Cleaning& cleaning) {
        // Each attempt starts with an empty article, so image numbers begin at 0 again; content
        // and images must therefore be taken from the same attempt.
        ReadableArticle a;
        const NodeIndex root = choose_article(tree, measures, cleaning);
        Writer(tree, measures, base, article.meta.title, cleaning, a).write_children(root);
        a.text = util::collapse_whitespace(util::html_to_text(a.content));
        return a;
    };
    ReadableArticle best = attempt(Cleaning{});
    std::size_t best_chars = util::char_count(best.text);
    if (best_chars < k_enough_article_chars && measures.text_length(0) >= k_long_page_chars) {
        // Class words and link-heavy blocks can hide a real article (a layout column named after
        // its sidebar, a body of linked paragraphs): relax one step more each time.
        Cleaning cleaning;
        // cleaning lives outside the loop, so the relaxations add up: the third retry has all
        // three steps off.
        for (bool Cleaning::*step : {&Cleaning::skip_by_class, &Cleaning::weigh_classes, &Cleaning::drop_link_blocks}) {
            cleaning.*step = false;
            ReadableArticle next = attempt(cleaning);
            const std::size_t chars = util::char_count(next.text);
            // A retry replaces the result only when it is longer; a tie keeps the stricter one.
            if (chars > best_chars) {
                best = std::move(next);
                best_chars = chars;
            }
            if (best_chars >= k_enough_article_chars) break;
        }
    }
    article.content = std::move(best.content);
    article.images = std::move(best.images);
    article.text = std::move(best.text);
    return article;
}

}  // namespace orvel::web
