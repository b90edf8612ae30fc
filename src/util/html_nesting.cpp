#include "util/html_nesting.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace orvel::util {
namespace {

// What the tree builder does with an element, by its name.
enum Flag : std::uint16_t {
    special = 1 << 0,     // ends the search of an end tag for an ordinary element
    barrier = 1 << 1,     // ends every scope
    formatting = 1 << 2,  // kept in the list of formatting elements and reopened
    void_element = 1 << 3,
    raw_text = 1 << 4,    // its content is text up to its end tag
    closes_p = 1 << 5,    // its start tag closes an open p
    marker = 1 << 6,      // bounds the formatting elements reopened inside it
    heading = 1 << 8,
    ignored = 1 << 9,     // its start tag opens nothing inside a body
    integration = 1 << 10,  // SVG or MathML element whose content is HTML
};

const std::unordered_map<std::string_view, std::uint16_t>& flag_table() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string_view, std::uint16_t>;
        auto add = [&](std::initializer_list<std::string_view> names, std::uint16_t f) {
            for (auto n : names) (*t)[n] |= f;
        };
        add({"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
             "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
             "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
             "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
             "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
             "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source",
             "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title",
             "tr", "track", "ul", "wbr", "xmp"},
            special);
        add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"}, barrier);
        add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
            formatting);
        add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
             "keygen", "link", "meta", "param", "source", "track", "wbr"},
            void_element);
        add({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title", "plaintext"}, raw_text);
        add({"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
             "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
             "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form",
             "li", "dd", "dt", "plaintext", "hr", "xmp"},
            closes_p);
        add({"applet", "marquee", "object", "template", "td", "th", "caption"}, marker);
        add({"h1", "h2", "h3", "h4", "h5", "h6"}, heading);
        add({"html", "body", "head", "frameset"}, ignored);
        return t;
    }();
    return *table;
}

std::uint16_t flags_of(std::string_view name) {
    const auto& t = flag_table();
    const auto it = t.find(name);
    return it == t.end() ? 0 : it->second;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_at(std::string_view s, std::size_t at, std::string_view lower_word) {
    if (at + lower_word.size() > s.size()) return false;
    for (std::size_t i = 0; i < lower_word.size(); ++i)
        if (lower(s[at + i]) != lower_word[i]) return false;
    return true;
}

// One scanned tag: its name lower-cased, where its attributes are, where it ends.
struct Tag {
    std::string name;
    std::string_view attributes;
    bool end = false;
    bool self_closing = false;
    bool complete = false;  // a tag cut off by the end of the markup is dropped by the parser
    std::size_t after = 0;
};

// Reads the tag at `lt` ("<" and a letter, or "</" and a letter) as the HTML tokenizer does:
// the name runs to white space, "/" or ">"; quoted attribute values may hold ">".
Tag read_tag(std::string_view s, std::size_t lt, bool end) {
    Tag t;
    t.end = end;
    std::size_t q = lt + (end ? 2 : 1);
    while (q < s.size() && !is_space(s[q]) && s[q] != '/' && s[q] != '>') t.name.push_back(lower(s[q++]));
    const std::size_t attrs_start = q;
    while (q < s.size()) {
        const char c = s[q];
        if (is_space(c)) {
            ++q;
            continue;
        }
        if (c == '/') {
            ++q;
            if (q < s.size() && s[q] == '>') t.self_closing = true;
            continue;
        }
        if (c == '>') {
            t.attributes = s.substr(attrs_start, q - attrs_start);
            t.complete = true;
            t.after = q + 1;
            return t;
        }
        t.self_closing = false;
        ++q;  // the first character of a name may be "="
        while (q < s.size() && !is_space(s[q]) && s[q] != '/' && s[q] != '>' && s[q] != '=') ++q;
        while (q < s.size() && is_space(s[q])) ++q;
        if (q >= s.size() || s[q] != '=') continue;
        ++q;
        while (q < s.size() && is_space(s[q])) ++q;
        if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
            const std::size_t close = s.find(s[q], q + 1);
            q = close == std::string_view::npos ? s.size() : close + 1;
        } else {
            while (q < s.size() && !is_space(s[q]) && s[q] != '>') ++q;
        }
    }
    t.after = s.size();
    return t;
}

// Where the raw text of `name` that starts at `from` ends: at its end tag, or the end.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
    if (name == "plaintext") return s.size();
    for (std::size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (iequals_at(s, at + 2, name) && (after >= s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>'))
            return at;
    }
    return s.size();
}

class Nesting {
public:
    Nesting(std::string_view html, std::size_t limit) : s_(html), limit_(limit) {}

    // The spans taken out, in order.
    std::vector<std::pair<std::size_t, std::size_t>> run() {
        std::size_t pos = 0;
        while (pos < s_.size()) {
            const std::size_t lt = s_.find('<', pos);
            if (lt == std::string_view::npos) {
                text();
                break;
            }
            if (lt > pos) text();
            pos = markup(lt);
        }
        return std::move(removed_);
    }

private:
    struct Formatting {
        std::string name;
        std::string attributes;
        bool marker = false;
        bool listed = true;
        bool open = false;
    };
    struct Open {
        std::string name;
        std::uint16_t flags;
        bool foreign;
        bool kept;
        std::shared_ptr<Formatting> formatting;
    };

    // How far back an end tag or an implied end looks; past it the element stays open here,
    // which can only count the nesting deeper than the parser will.
    static constexpr std::size_t k_search = 256;

    bool in_foreign() const {
        return !open_.empty() && open_.back().foreign && !(open_.back().flags & integration);
    }

    // The position of the nearest open element `match` accepts, looking from the innermost out
    // and stopping at the first that `stop` accepts.
    template <class Match, class Stop>
    std::optional<std::size_t> find(Match match, Stop stop) const {
        for (std::size_t k = 0; k < open_.size() && k < k_search; ++k) {
            const std::size_t i = open_.size() - 1 - k;
            if (match(open_[i])) return i;
            if (stop(open_[i])) return std::nullopt;
        }
        return std::nullopt;
    }

    bool has_open(const std::string& name) const {
        const auto it = counts_.find(name);
        return it != counts_.end() && it->second > 0;
    }

    void pop() {
        Open& top = open_.back();
        --counts_[top.name];
        if (top.formatting) top.formatting->open = false;
        if (!top.foreign && (top.flags & marker) && top.kept) {
            while (!active_.empty()) {
                const bool was_marker = active_.back()->marker;
                active_.back()->listed = false;
                active_.pop_back();
                if (was_marker) break;
            }
        }
        open_.pop_back();
    }
    void pop_through(std::size_t i) {
        while (open_.size() > i) pop();
    }

    void push(std::string name, std::uint16_t flags, bool foreign, bool kept, std::string_view attributes) {
        Open e{std::move(name), flags, foreign, kept, nullptr};
        if (kept && !foreign) {
            if (flags & formatting) {
                // At most three equal entries after the last marker: the parser forgets the earliest.
                int same = 0;
                for (auto it = active_.rbegin(); it != active_.rend() && !(*it)->marker; ++it) {
                    if ((*it)->name == e.name && (*it)->attributes == attributes && ++same == 3) {
                        (*it)->listed = false;
                        active_.erase(std::next(it).base());
                        break;
                    }
                }
                e.formatting = std::make_shared<Formatting>(Formatting{e.name, std::string(attributes), false, true, true});
                active_.push_back(e.formatting);
            } else if (flags & marker) {
                active_.push_back(std::make_shared<Formatting>(Formatting{"", "", true, true, false}));
            }
        }
        ++counts_[e.name];
        open_.push_back(std::move(e));
    }

    // The formatting elements a block closed are opened again before the next text or inline
    // element, by the parser, whatever the nesting: they count here as it builds them.
    void reopen() {
        if (active_.empty() || active_.back()->marker || active_.back()->open) return;
        std::size_t from = active_.size() - 1;
        while (from > 0 && !active_[from - 1]->marker && !active_[from - 1]->open) --from;
        for (std::size_t i = from; i < active_.size(); ++i) {
            const auto& f = active_[i];
            f->open = true;
            ++counts_[f->name];
            open_.push_back(Open{f->name, flags_of(f->name), false, true, f});
        }
    }

    void text() {
        if (!in_foreign()) reopen();
    }

    void drop(std::size_t from, std::size_t to) {
        if (!removed_.empty() && removed_.back().second == from)
            removed_.back().second = to;
        else
            removed_.emplace_back(from, to);
    }

    std::size_t markup(std::size_t lt) {
        const std::size_t n = s_.size();
        if (s_.compare(lt, 4, "<!--") == 0) {
            if (s_.compare(lt + 4, 1, ">") == 0) return lt + 5;
            if (s_.compare(lt + 4, 2, "->") == 0) return lt + 6;
            // Ends at "-->" or "--!>", whichever comes first.
            for (std::size_t k = s_.find("--", lt + 4); k != std::string_view::npos; k = s_.find("--", k + 1)) {
                if (s_.compare(k + 2, 1, ">") == 0) return k + 3;
                if (s_.compare(k + 2, 2, "!>") == 0) return k + 4;
            }
            return n;
        }
        if (in_foreign() && s_.compare(lt, 9, "<![CDATA[") == 0) {
            const std::size_t e = s_.find("]]>", lt + 9);
            return e == std::string_view::npos ? n : e + 3;
        }
        if (lt + 1 < n && (s_[lt + 1] == '!' || s_[lt + 1] == '?' || (s_[lt + 1] == '/' && !(lt + 2 < n && is_alpha(s_[lt + 2]))))) {
            const std::size_t gt = s_.find('>', lt + 1);
            return gt == std::string_view::npos ? n : gt + 1;
        }
        const bool end = lt + 1 < n && s_[lt + 1] == '/';
        if (!end && !(lt + 1 < n && is_alpha(s_[lt + 1]))) {
            text();
            return lt + 1;
        }
        Tag tag = read_tag(s_, lt, end);
        if (!tag.complete) return n;
        if (end)
            end_tag(tag, lt);
        else
            start_tag(tag, lt);
        return tag.after;
    }

    void close_p() {
        if (!has_open("p")) return;
        if (auto i = find([](const Open& e) { return !e.foreign && e.name == "p"; },
                          [](const Open& e) { return e.foreign || (e.flags & barrier) || e.name == "button"; }))
            pop_through(*i);
    }

    // The start tags that close the open element of their kind first.
    void implied_ends(const std::string& name, std::uint16_t flags) {
        auto ordinary_stop = [](const Open& e) {
            return e.foreign || ((e.flags & special) && e.name != "address" && e.name != "div" && e.name != "p");
        };
        if (flags & closes_p) close_p();
        if ((name == "li" || name == "dd" || name == "dt" || name == "button" || name == "td" || name == "th" ||
             name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") &&
            !has_open(name) && !(name == "dd" && has_open("dt")) && !(name == "dt" && has_open("dd")) &&
            !(name == "td" && has_open("th")) && !(name == "th" && has_open("td")) &&
            !(name == "tbody" && (has_open("thead") || has_open("tfoot"))) &&
            !(name == "thead" && (has_open("tbody") || has_open("tfoot"))) &&
            !(name == "tfoot" && (has_open("tbody") || has_open("thead"))))
            return;
        if (name == "li") {
            if (auto i = find([](const Open& e) { return !e.foreign && e.name == "li"; }, ordinary_stop)) pop_through(*i);
        } else if (name == "dd" || name == "dt") {
            if (auto i = find([](const Open& e) { return !e.foreign && (e.name == "dd" || e.name == "dt"); }, ordinary_stop))
                pop_through(*i);
        } else if (flags & heading) {
            if (!open_.empty() && (open_.back().flags & heading) && !open_.back().foreign) pop();
        } else if (name == "option" || name == "optgroup") {
            if (!open_.empty() && open_.back().name == "option") pop();
            if (name == "optgroup" && !open_.empty() && open_.back().name == "optgroup") pop();
        } else if (name == "button") {
            if (auto i = find([](const Open& e) { return !e.foreign && e.name == "button"; },
                              [](const Open& e) { return e.foreign || (e.flags & barrier); }))
                pop_through(*i);
        } else if (name == "td" || name == "th") {
            if (auto i = find([](const Open& e) { return !e.foreign && (e.name == "td" || e.name == "th"); },
                              [](const Open& e) { return table_stop(e) || e.name == "tr"; }))
                pop_through(*i);
        } else if (name == "tr") {
            if (auto i = find([](const Open& e) { return !e.foreign && e.name == "tr"; }, table_stop)) pop_through(*i);
        } else if (name == "tbody" || name == "thead" || name == "tfoot") {
            if (auto i = find([](const Open& e) {
                                  return !e.foreign && (e.name == "tbody" || e.name == "thead" || e.name == "tfoot");
                              },
                              [](const Open& e) { return e.foreign || e.name == "table" || e.name == "html" || e.name == "template"; }))
                pop_through(*i);
        } else if (name == "a" || name == "nobr") {
            formatting_end(name);
        }
    }

    static bool table_stop(const Open& e) {
        return e.foreign || e.name == "table" || e.name == "html" || e.name == "template";
    }

    void start_tag(Tag& tag, std::size_t lt) {
        std::uint16_t flags = flags_of(tag.name);
        bool foreign = false;
        // Inside SVG and MathML every element is theirs: the parser does not leave foreign
        // content at HTML names.
        if (in_foreign()) foreign = true;
        if (!foreign && (tag.name == "svg" || tag.name == "math")) {
            foreign = true;
            reopen();
        }
        if (foreign) {
            if (tag.self_closing) return;
            flags = 0;
            if (tag.name == "foreignobject" || tag.name == "desc" || tag.name == "title" || tag.name == "mi" ||
                tag.name == "mo" || tag.name == "mn" || tag.name == "ms" || tag.name == "mtext")
                flags = integration;
            push(std::move(tag.name), flags | special, true, kept(), tag.attributes);
            if (!open_.back().kept) drop(lt, tag.after);
            return;
        }
        if (flags & ignored) return;
        implied_ends(tag.name, flags);
        if (!(flags & (special | closes_p)) || (flags & (void_element | formatting)) || tag.name == "object" ||
            tag.name == "applet" || tag.name == "marquee")
            reopen();
        if (flags & void_element) return;
        if (flags & raw_text) {
            // Its content is text, not markup; the end tag is read with it.
            const std::size_t close = raw_text_end(s_, tag.after, tag.name);
            if (close < s_.size()) {
                const Tag e = read_tag(s_, close, true);
                tag.after = e.complete ? e.after : s_.size();
            } else {
                tag.after = s_.size();
            }
            return;
        }
        // Rows and cells straight in a table get the section and row the parser puts around them.
        if (!open_.empty() && !open_.back().foreign) {
            const std::string& top = open_.back().name;
            const bool cell = tag.name == "td" || tag.name == "th";
            if ((tag.name == "tr" || cell) && top == "table") push("tbody", flags_of("tbody"), false, true, {});
            if (cell && (open_.back().name == "tbody" || open_.back().name == "thead" || open_.back().name == "tfoot"))
                push("tr", flags_of("tr"), false, true, {});
        }
        const bool keep = kept();
        push(std::move(tag.name), flags, false, keep, tag.attributes);
        if (!keep) drop(lt, tag.after);
    }

    // Whether an element opened now is within the limit.
    bool kept() const { return open_.size() < limit_; }

    // An end tag of a formatting element, or a start tag that closes one: the parser's
    // adoption of misnested content, as far as the nesting goes. True when it was handled so.
    bool formatting_end(const std::string& name) {
        std::shared_ptr<Formatting> f;
        for (auto it = active_.rbegin(); it != active_.rend() && !(*it)->marker; ++it)
            if ((*it)->name == name) {
                f = *it;
                break;
            }
        if (!f) return false;
        const auto at = find([&](const Open& e) { return e.formatting == f; },
                             [](const Open& e) { return e.foreign || (e.flags & barrier); });
        if (!at) {
            // Not open, or not in scope: only a stale entry goes.
            if (!f->open) unlist(f);
            return true;
        }
        std::optional<std::size_t> block;
        for (std::size_t i = *at + 1; i < open_.size(); ++i)
            if (open_[i].flags & special) {
                block = i;
                break;
            }
        unlist(f);
        if (!block) {
            pop_through(*at);
            return true;
        }
        // The formatting element leaves its place and is opened again inside the block;
        // elements between them that are not formatting ones are closed.
        std::vector<Open> moved;
        for (std::size_t i = *at + 1; i < *block; ++i) {
            if (open_[i].formatting && open_[i].formatting->listed)
                moved.push_back(std::move(open_[i]));
            else
                --counts_[open_[i].name];
        }
        // The parser does not open the copy again once the block closes it.
        Open again = std::move(open_[*at]);
        f->open = false;
        again.formatting = nullptr;
        std::vector<Open> rest(std::make_move_iterator(open_.begin() + static_cast<std::ptrdiff_t>(*block)),
                               std::make_move_iterator(open_.end()));
        open_.resize(*at);
        for (auto& e : moved) open_.push_back(std::move(e));
        open_.push_back(std::move(rest.front()));
        open_.push_back(std::move(again));
        for (std::size_t i = 1; i < rest.size(); ++i) open_.push_back(std::move(rest[i]));
        return true;
    }

    void unlist(const std::shared_ptr<Formatting>& f) {
        for (auto it = active_.begin(); it != active_.end(); ++it)
            if (*it == f) {
                f->listed = false;
                active_.erase(it);
                return;
            }
    }

    void end_tag(const Tag& tag, std::size_t lt) {
        const std::uint16_t flags = flags_of(tag.name);
        if (!open_.empty() && open_.back().foreign) {
            if (auto at = find([&](const Open& e) { return e.foreign && e.name == tag.name; },
                               [](const Open& e) { return !e.foreign; })) {
                close(*at, lt, tag.after);
                return;
            }
        }
        if (tag.name == "br" || tag.name == "body" || tag.name == "html" || !has_open(tag.name)) {
            if ((flags & formatting) && !has_open(tag.name)) formatting_end(tag.name);
            return;
        }
        // The end tag of an element taken out goes with it.
        if (auto at = find([&](const Open& e) { return !e.kept && !e.foreign && e.name == tag.name; },
                           [](const Open& e) { return e.kept; })) {
            close(*at, lt, tag.after);
            return;
        }
        if ((flags & formatting) && formatting_end(tag.name)) return;
        std::optional<std::size_t> at;
        if (flags & special) {
            at = find([&](const Open& e) { return !e.foreign && e.name == tag.name; },
                      [&](const Open& e) {
                          return e.foreign || (e.flags & barrier) ||
                                 (tag.name == "li" && (e.name == "ol" || e.name == "ul")) ||
                                 (tag.name == "p" && e.name == "button");
                      });
        } else {
            at = find([&](const Open& e) { return !e.foreign && e.name == tag.name; },
                      [](const Open& e) { return e.foreign || (e.flags & special); });
        }
        if (at) close(*at, lt, tag.after);
    }

    void close(std::size_t at, std::size_t lt, std::size_t after) {
        if (!open_[at].kept) drop(lt, after);
        pop_through(at);
    }

    std::string_view s_;
    std::size_t limit_;
    std::vector<Open> open_;
    std::vector<std::shared_ptr<Formatting>> active_;
    std::vector<std::pair<std::size_t, std::size_t>> removed_;
    std::unordered_map<std::string, std::size_t> counts_;  // open elements by name
};

}  // namespace

std::optional<std::string> flatten_deep_html(std::string_view html, std::vector<std::size_t>& cuts, std::size_t limit) {
    const auto removed = Nesting(html, limit).run();
    if (removed.empty()) return std::nullopt;
    std::string out;
    out.reserve(html.size());
    std::size_t from = 0;
    for (const auto& [a, b] : removed) {
        out.append(html.substr(from, a - from));
        from = b;
    }
    out.append(html.substr(from));
    // A cut moves back by what was taken out before it; one inside a removed tag goes to its start.
    std::size_t gone = 0, k = 0;
    for (std::size_t& cut : cuts) {
        while (k < removed.size() && removed[k].second <= cut) gone += removed[k].second - removed[k].first, ++k;
        const std::size_t inside = k < removed.size() && removed[k].first < cut ? cut - removed[k].first : 0;
        cut -= gone + inside;
    }
    return out;
}

}  // namespace orvel::util
