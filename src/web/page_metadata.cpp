/*
 * Gathers a page's metadata from three kinds of source and fills each field from the first one
 * that has it. extract_page_metadata sets the order: meta elements come first, then JSON-LD blocks
 * cut from the raw text, then plain elements and the host name. The passes share one PageMetadata
 * and leave a field that already has a value alone, so reordering them changes which source wins.
 * The site suffix is taken off the title afterwards, because that step needs the title and site
 * already chosen.
 */
#include "web/page_metadata.h"

#include <array>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "util/unicode.h"

namespace orvel::web {
namespace {

using nlohmann::json;

struct MetaEntry {
    std::string key;
    std::string content;
};

// Collects the usable key and content pairs in document order. Keys are lower-cased, so an
// itemprop of datePublished is found later as datepublished, and lookups must use lower case.
// Pairs with blank content are dropped, so they cannot hide a later source.
std::vector<MetaEntry> meta_entries(const HtmlTree& tree) {
    std::vector<MetaEntry> out;
    for (NodeIndex i : find_elements(tree, "meta")) {
        const HtmlNode& node = tree[i];
        auto key = attr_value(node, "property");
        if (!key) key = attr_value(node, "name");
        if (!key) key = attr_value(node, "itemprop");
        auto content = attr_value(node, "content");
        if (!key || key->empty() || !content) continue;
        const std::string_view trimmed = util::trim_ws(*content);
        if (trimmed.empty()) continue;
        out.push_back({util::to_lower_full(*key), std::string(trimmed)});
    }
    return out;
}

// The first entry in document order wins when a key repeats. The pointer leads into entries, so it
// holds only while that vector is alive and unchanged.
const std::string* lookup(const std::vector<MetaEntry>& entries, std::string_view key) {
    for (const auto& e : entries)
        if (e.key == key) return &e.content;
    return nullptr;
}

// The order of keys is the order of preference: with og:title listed first, it beats a
// twitter:title that stands earlier in the page.
void fill(std::optional<std::string>& field, const std::vector<MetaEntry>& entries,
          std::initializer_list<std::string_view> keys) {
    if (field) return;
    for (auto k : keys)
        if (const auto* v = lookup(entries, k)) {
            field = *v;
            return;
        }
}

void apply_meta(PageMetadata& m, const std::vector<MetaEntry>& entries, const util::Url& base) {
    fill(m.title, entries, {"og:title", "twitter:title"});
    fill(m.site, entries, {"og:site_name", "application-name"});
    if (const auto* v = lookup(entries, "author")) {
        m.author = *v;
    } else if (const auto* a = lookup(entries, "article:author"); a && !a->starts_with("http")) {
        m.author = *a;  // a profile address is no byline
    } else {
        fill(m.author, entries, {"byl"});
    }
    fill(m.published, entries, {"article:published_time", "datepublished", "date", "pubdate"});
    fill(m.excerpt, entries, {"og:description", "description", "twitter:description"});
    const std::string* image = lookup(entries, "og:image");
    if (!image) image = lookup(entries, "twitter:image");
    if (image) m.image = resolve_url(base, *image);
}

// A missing key, a value that is no string and a blank string all count as absent, which lets the
// caller go on to its next source. The type is checked first because get_ref throws on a mismatch.
std::optional<std::string> trimmed_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = util::trim_ws(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Accepts an address as a string, an object's url, or the first element of an array when that is a
// string; an array that starts with an object gives nothing.
std::optional<std::string> json_ld_image(const json& v, const util::Url& base) {
    if (v.is_string()) return resolve_url(base, v.get_ref<const std::string&>());
    if (v.is_object()) {
        auto it = v.find("url");
        if (it != v.end() && it->is_string()) return resolve_url(base, it->get_ref<const std::string&>());
        return std::nullopt;
    }
    if (v.is_array() && !v.empty() && v.front().is_string()) return resolve_url(base, v.front().get_ref<const std::string&>());
    return std::nullopt;
}

void apply_article(PageMetadata& m, const json& obj, const util::Url& base) {
    if (!m.title) {
        m.title = trimmed_string(obj, "headline");
        if (!m.title) m.title = trimmed_string(obj, "name");
    }
    if (!m.published) m.published = trimmed_string(obj, "datePublished");
    if (!m.author)
        if (auto it = obj.find("author"); it != obj.end()) m.author = json_ld_name(*it);
    if (!m.site)
        if (auto it = obj.find("publisher"); it != obj.end()) m.site = json_ld_name(*it);
    if (!m.image)
        if (auto it = obj.find("image"); it != obj.end()) m.image = json_ld_image(*it, base);
}

bool is_article_type(const json& obj) {
    auto it = obj.find("@type");
    if (it == obj.end()) return false;
    // Dumping the value lets one search cover both a string and an array of types. The match is by
    // part of a word, so NewsArticle passes through article and BlogPosting through posting.
    const std::string type = util::to_lower_full(it->dump());
    return type.find("article") != std::string::npos || type.find("posting") != std::string::npos ||
           type.find("report") != std::string::npos;
}

void apply_json_ld(PageMetadata& m, std::string_view raw_html, const util::Url& base) {
    for (std::string_view block : json_ld_scripts(raw_html)) {
        bool too_deep = false;
        json root = app::parse_json_bounded(util::trim_ws(block), &too_deep);
        if (root.is_discarded() || too_deep) continue;
        // Pointers into root: the work list never outlives it and root is not changed.
        std::vector<const json*> work{&root};
        while (!work.empty()) {
            const json* v = work.back();
            work.pop_back();
            if (v->is_array()) {
                // The list is popped from its back, so the last element of an array is visited
                // first and gets the first chance to fill a field.
                for (const auto& e : *v) work.push_back(&e);
            } else if (v->is_object()) {
                if (is_article_type(*v)) apply_article(m, *v, base);
                if (auto g = v->find("@graph"); g != v->end()) work.push_back(&*g);
            }
        }
    }
}

void apply_elements(PageMetadata& m, const HtmlTree& tree, const util::Url& base) {
    if (!m.title)
        for (std::size_t i = 0; i < tree.size(); ++i)
            if (tree.nodes[i].name == "title") {
                std::string text;
                collect_text(tree, static_cast<NodeIndex>(i), text);
                std::string collapsed = util::collapse_whitespace(text);
                if (!collapsed.empty()) m.title = std::move(collapsed);
                break;
            }
    if (!m.published)
        for (std::size_t i = 0; i < tree.size(); ++i)
            if (tree.nodes[i].name == "time") {
                if (auto dt = attr_value(tree.nodes[i], "datetime")) m.published = std::string(*dt);
                break;
            }
    for (std::size_t i = 0; i < tree.size(); ++i)
        if (tree.nodes[i].name == "html") {
            if (auto lang = attr_value(tree.nodes[i], "lang"); lang && !util::trim_ws(*lang).empty())
                m.lang = std::string(*lang);
            break;
        }
    if (!m.site && base.has_host()) {
        // host is a view into name, so name must stay in scope until the copy into m.site.
        const std::string name = base.hostname();
        std::string_view host = name;
        while (host.starts_with("www.")) host.remove_prefix(4);
        m.site = std::string(host);
    }
}

// Removes one trailing separator plus site name, matched exactly and with case. With the site
// "Daily", the title "Storm warning | Daily" has 21 characters and the suffix 8, so the first 13
// remain: "Storm warning". A site name elsewhere in the title stays.
void clean_title(PageMetadata& m) {
    if (!m.title || !m.site) return;
    constexpr std::array<std::string_view, 6> separators = {" | ", " - ", " \u2013 ", " \u2014 ", " :: ", " \u00B7 "};
    for (auto sep : separators) {
        const std::string suffix = std::string(sep) + *m.site;
        if (m.title->size() >= suffix.size() && m.title->ends_with(suffix)) {
            m.title = std::string(util::trim_ws(std::string_view(*m.title).substr(0, m.title->size() - suffix.size())));
            return;
        }
    }
}

bool is_word_byte_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    const char32_t c = util::decode_utf8(s, pos);
    return c == '_' || util::is_alphanumeric(c);
}

// Where the last mention of type="application/ld+json" in tag starts, or npos. "type" must
// begin a word ("datatype=" is another attribute).
std::size_t last_json_ld_type(std::string_view tag) {
    std::size_t found = std::string_view::npos;
    for (std::size_t at = 0; at + 4 <= tag.size(); ++at) {
        if (!util::iequals_ascii_at(tag, at, "type")) continue;
        if (at == 0) continue;  // right after "<script": no word starts there
        {
            // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character
            // before "type", so that a letter of several bytes is decoded whole.
            std::size_t prev = at - 1;
            while (prev > 0 && (static_cast<unsigned char>(tag[prev]) & 0xC0) == 0x80) --prev;
            if (is_word_byte_at(tag, prev)) continue;
        }
        std::size_t p = at + 4;
        auto skip_space = [&] {
            while (p < tag.size()) {
                std::size_t q = p;
                if (!util::is_white_space(util::decode_utf8(tag, q))) break;
                p = q;
            }
        };
        skip_space();
        if (p >= tag.size() || tag[p] != '=') continue;
        ++p;
        skip_space();
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) ++p;
        // Later hits overwrite earlier ones, because json_ld_scripts needs the last position: it
        // lies inside the tag text of each start before it.
        if (util::iequals_ascii_at(tag, p, "application/ld+json")) found = at;
    }
    return found;
}

// The position after a closing "</script" + white space + ">" found from `from`, and where it starts.
std::optional<std::pair<std::size_t, std::size_t>> find_script_close(std::string_view s, std::size_t from) {
    for (std::size_t lt = s.find("</", from); lt != std::string_view::npos; lt = s.find("</", lt + 1)) {
        if (!util::iequals_ascii_at(s, lt + 2, "script")) continue;
        std::size_t p = lt + 8;
        while (p < s.size()) {
            std::size_t q = p;
            if (!util::is_white_space(util::decode_utf8(s, q))) break;
            p = q;
        }
        if (p < s.size() && s[p] == '>') return std::pair{lt, p + 1};
    }
    return std::nullopt;
}

}  // namespace

// The views point into s, so the caller must keep that text alive while it uses them.
std::vector<std::string_view> json_ld_scripts(std::string_view s) {
    std::vector<std::string_view> out;
    // Starts that share one ">" share the tail of their tag text, so the tag is read once per
    // ">" and the type's position decides for every start before it: the walk stays linear
    // however many "<script" a page repeats.
    std::size_t gt = 0, type_at = std::string_view::npos;
    bool gt_known = false;
    std::size_t pos = 0;
    while (true) {
        std::size_t lt = std::string_view::npos;
        for (std::size_t i = s.find('<', pos); i != std::string_view::npos; i = s.find('<', i + 1))
            if (util::iequals_ascii_at(s, i + 1, "script")) {
                lt = i;
                break;
            }
        if (lt == std::string_view::npos) break;
        // The remembered closing bracket serves until a start lies beyond it; then the bracket and
        // the type position are looked up afresh.
        if (!gt_known || gt < lt) {
            gt = s.find('>', lt);
            if (gt == std::string_view::npos) break;
            gt_known = true;
            // Seven skips the bracket and the word script. For a start at 0 with one space before
            // "type", found is 1 and type_at becomes 8, a position in the whole text that later
            // starts can be compared with.
            const std::size_t found = last_json_ld_type(s.substr(lt + 7, gt - (lt + 7)));
            type_at = found == std::string_view::npos ? found : lt + 7 + found;
        }
        // The last type mention lies before this start, or there is none, so this start opens no
        // JSON-LD block.
        if (type_at == std::string_view::npos || type_at < lt + 7) {
            pos = lt + 1;
            continue;
        }
        // Without a closing tag no later script can close either.
        auto close = find_script_close(s, gt + 1);
        if (!close) break;
        out.push_back(s.substr(gt + 1, close->first - (gt + 1)));
        pos = close->second;
    }
    return out;
}

std::optional<std::string> json_ld_name(const json& v) {
    if (v.is_string()) {
        const std::string_view t = util::trim_ws(v.get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    if (v.is_object()) return trimmed_string(v, "name");
    if (v.is_array()) {
        std::string joined;
        bool any = false;
        for (const auto& e : v) {
            // Elements without a usable name add neither text nor separator: "Ann", a blank string
            // and an object named "Bo" give "Ann, Bo".
            if (auto n = json_ld_name(e)) {
                if (any) joined += ", ";
                joined += *n;
                any = true;
            }
        }
        if (!any) return std::nullopt;
        return std::string(util::trim_ws(joined));
    }
    return std::nullopt;
}

PageMetadata extract_page_metadata(std::string_view raw_html, const HtmlTree& tree, const util::Url& base) {
    PageMetadata m;
    apply_meta(m, meta_entries(tree), base);
    apply_json_ld(m, raw_html, base);
    apply_elements(m, tree, base);
    clean_title(m);
    // Meta and JSON-LD titles were only trimmed at their ends, so inner runs of white space are
    // reduced here.
    if (m.title) m.title = util::collapse_whitespace(*m.title);
    return m;
}

}  // namespace orvel::web
