/*
 * Recognises what a fetched body is (JSON Feed, RSS or Atom, OPDS catalogue, or web page) and
 * reads feeds into one common form. parse_feed makes the choice; JSON goes through read_json_feed,
 * XML goes token by token through XmlFeedReader, and a page is searched for the feeds it links to.
 * Both feed readers file links through add_entry_link, which sorts them into book files, pictures
 * and the entry's page, and end an entry with finish_feed_item, which fills its gaps. That call
 * has to come last, since it builds on the fields read before it.
 */
#include "web/feed.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/book_kind.h"
#include "util/markup.h"
#include "util/regex.h"
#include "util/unicode.h"
#include "web/page_url.h"
#include "web/web_preview.h"

namespace orvel::web {
namespace {

constexpr std::size_t k_summary_chars = 280;
constexpr std::size_t k_title_chars = 60;
constexpr std::size_t k_opds_head_chars = 4000;
constexpr std::size_t k_root_scan_bytes = 65536;
constexpr std::size_t k_discovery_scan_bytes = 262144;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Group 1 is the address. The blank required before "src" keeps data-src from matching, and [^>]
// keeps the search inside one tag.
const util::Regex& first_img_src() {
    // A function-local static: its one-time initialisation is safe when threads race to it.
    static const util::Regex pattern(R"((?is)<img\b[^>]*?\ssrc\s*=\s*["']([^"']+)["'])");
    return pattern;
}

// A key that is absent, not a string or blank gives nothing in each case, so callers can chain
// fallbacks without telling these apart. A numeric id therefore counts as missing, and
// finish_feed_item makes one up.
std::optional<std::string> json_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = util::trim_ws(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

template <class... Keys>
std::optional<std::string> first_json_text(const nlohmann::json& object, Keys... keys) {
    // The fold goes through the keys from left to right and stops looking once one has text: a
    // blank "url" falls through to "external_url".
    std::optional<std::string> found;
    ((found = found ? found : json_text(object, keys)), ...);
    return found;
}

std::optional<std::string> resolve_opt(const util::Url& base, const std::optional<std::string>& ref) {
    if (!ref) return std::nullopt;
    return resolve_url(base, *ref);
}

ParsedFeed read_json_feed(const nlohmann::json& root, const util::Url& base) {
    ParsedFeed feed;
    feed.title = json_text(root, "title").value_or("");
    feed.link = resolve_opt(base, json_text(root, "home_page_url"));
    if (auto d = json_text(root, "description")) feed.description = shorten(*d, k_summary_chars);
    auto items = root.find("items");
    if (items == root.end() || !items->is_array()) return feed;
    feed.items.reserve(items->size());
    for (const auto& element : *items) {
        FeedItem item;
        item.id = json_text(element, "id").value_or("");
        item.title = json_text(element, "title").value_or("");
        item.link = resolve_opt(base, first_json_text(element, "url", "external_url"));
        item.date = first_json_text(element, "date_published", "date_modified");
        item.image = resolve_opt(base, first_json_text(element, "image", "banner_image"));
        if (element.is_object()) {
            // The first of the "authors" is taken; the single "author" object is read when that
            // gives no name, be it missing, empty or blank.
            auto authors = element.find("authors");
            if (authors != element.end() && authors->is_array() && !authors->empty())
                item.author = json_text(authors->front(), "name");
            if (!item.author) {
                auto author = element.find("author");
                if (author != element.end()) item.author = json_text(*author, "name");
            }
            auto attachments = element.find("attachments");
            if (attachments != element.end() && attachments->is_array()) {
                std::unordered_set<std::string> file_urls;
                for (const auto& a : *attachments)
                    if (auto url = json_text(a, "url"))
                        add_entry_link(item, base, *url, "enclosure", json_text(a, "mime_type").value_or(""), &file_urls);
            }
        }
        const std::string summary = json_text(element, "summary").value_or("");
        const std::string content = first_json_text(element, "content_html", "content_text").value_or("");
        finish_feed_item(item, summary, content, base);
        feed.items.push_back(std::move(item));
    }
    return feed;
}

// The label a link's type or, failing that, its address's extension gives a book file.
std::optional<std::string> format_label(std::string_view lower_type, const util::Url& url) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> k_labels = {{
        {"epub", "EPUB"},
        {"pdf", "PDF"},
        {"mobipocket", "MOBI"},
        {"x-mobi", "MOBI"},
        {"x-cbz", "CBZ"},
        {"comicbook+zip", "CBZ"},
        {"x-cbr", "CBR"},
        {"comicbook-rar", "CBR"},
        {"fictionbook", "FB2"},
        {"x-fb2", "FB2"},
    }};
    for (const auto& [marker, label] : k_labels)
        if (contains(lower_type, marker)) return std::string(label);
    const std::string path = util::ascii_lower(url.pathname());
    const std::size_t dot = path.rfind('.');
    // The dot is searched in the whole path, so "/v1.2/book" yields "2/book", which is no known
    // format, and the link is not taken for a file.
    if (dot == std::string::npos) return std::nullopt;
    const std::string ext = path.substr(dot + 1);
    // Links to these are pages to read in the browser, so they must not be filed as book files
    // even where the library knows the format.
    for (std::string_view page : {"md", "markdown", "htm", "html", "xhtml"})
        if (ext == page) return std::nullopt;
    if (!core::format_for_extension(ext)) return std::nullopt;
    return util::ascii_upper(ext);
}

// Tests that the attribute is present, whatever its value; an empty one counts too.
bool attribute_is(const util::MarkupToken& tag, std::string_view name) { return tag.attribute(name).has_value(); }

std::string attribute_or(const util::MarkupToken& tag, std::string_view name, std::string_view fallback = {}) {
    auto v = tag.attribute(name);
    return std::string(v ? *v : fallback);
}

std::string trimmed(std::string_view s) { return std::string(util::trim_ws(s)); }

// "mail@example.org (Name)" gives the name; anything else is taken whole.
void apply_author(FeedItem& item, std::string_view t) {
    const std::string a = trimmed(util::html_to_text(t));
    const std::size_t open = a.find('(');
    const std::size_t close = a.rfind(')');
    // The name is taken out of the parentheses when an "@" stands before them, so "Ann (Ed.)"
    // stays whole. An address with empty parentheses leaves the author as it was instead of
    // showing the address.
    if (open != std::string::npos && close != std::string::npos && open > 0 && open < close &&
        contains(std::string_view(a).substr(0, open), "@")) {
        const std::string name = trimmed(std::string_view(a).substr(open + 1, close - open - 1));
        if (!name.empty()) item.author = name;
        return;
    }
    if (!a.empty()) item.author = a;
}

// Thumbnails, images and media content: a picture for the entry, or a typed enclosure.
void apply_media(FeedItem& item, const util::MarkupToken& tag, const util::Url& base,
                 std::unordered_set<std::string>& file_urls) {
    const std::string address = tag.attribute("url") ? attribute_or(tag, "url") : attribute_or(tag, "href");
    const std::string type = attribute_or(tag, "type");
    const auto medium = tag.attribute("medium");
    // A "content" element goes the way of an enclosure when it states a type and neither type nor
    // medium says image. Without a type it is taken for a picture, and the first picture found
    // stays.
    if (tag.name == "content" && !type.empty() && !type.starts_with("image") && !(medium && *medium == "image")) {
        add_entry_link(item, base, address, "enclosure", type, &file_urls);
        return;
    }
    if (!item.image) item.image = resolve_url(base, address);
}

// Builds a feed from a flat run of tokens by tracking the depth of open elements. At most one
// capture is open at a time and gathers the text of one element; whether an entry is open decides
// if that text goes to the entry or to the feed. Pass in the tokens in document order, then call
// finish once, as it moves the feed out. The base address is held by reference and must outlive
// the reader.
class XmlFeedReader {
public:
    explicit XmlFeedReader(const util::Url& base) : base_(base) {}

    void token(const util::MarkupToken& t) {
        switch (t.kind) {
            case util::MarkupToken::Kind::Text:
                if (capture_) capture_->text += t.text;
                break;
            case util::MarkupToken::Kind::StartTag: start(t); break;
            case util::MarkupToken::Kind::EndTag: end(t); break;
        }
    }

    ParsedFeed finish() {
        // The text ended inside an entry, as in a feed that was cut off. What has been read of it
        // is kept, including a title still being captured; other unfinished captures are given up.
        if (entry_) {
            if (capture_ && capture_->target == Target::Title)
                entry_->title = capture_->markup ? trimmed(util::html_to_text(util::trim_ws(capture_->text)))
                                                 : trimmed(capture_->text);
            capture_.reset();
            finish_entry();
        }
        // Runs after finish_feed_item has made titles out of summaries, so an entry with nothing
        // but a summary survives.
        std::erase_if(feed_.items, [](const FeedItem& i) { return i.title.empty() && !i.link && i.files.empty(); });
        return std::move(feed_);
    }

private:
    enum class Target { Title, Link, Id, Date, Summary, Content, Author };
    struct Capture {
        Target target;
        std::size_t depth;
        std::string text;
        bool markup = true;  // a title written as HTML, whose tags are not part of it
    };

    // Callers make sure the element is not self-closing, so depth_ already counts it and its end
    // tag is met at the same depth. For a title opened at depth 4, a "b" inside it opens and ends
    // at 5, which does not match, and the title's own end tag at 4 closes the capture.
    void begin(Target target) { capture_ = Capture{target, depth_, {}}; }

    // A title is text unless it says it is HTML: Atom's are text by default and its "xhtml"
    // ones arrive as the text of their child elements; RSS titles are HTML.
    void begin_title(const util::MarkupToken& t, bool atom) {
        begin(Target::Title);
        if (auto type = t.attribute("type")) {
            const std::string lower = util::ascii_lower(util::trim_ws(*type));
            // "html" and "text/html" are markup; "xhtml" contains "html" too and has to be ruled
            // out by itself.
            capture_->markup = contains(lower, "html") && !contains(lower, "xhtml");
        } else {
            capture_->markup = !atom;
        }
    }

    void start(const util::MarkupToken& t) {
        if (!t.self_closing) ++depth_;
        const std::string& n = t.name;
        // The root's name is remembered because it decides how an untyped feed title is read.
        if (!root_seen_) {
            root_seen_ = true;
            atom_feed_ = n == "feed";
        }
        if (capture_) {
            // An Atom author wraps its name in a child element. The capture starts afresh there
            // and takes on the child's depth, so it closes at the end of "name", and a mail or web
            // address that follows in the same author is not picked up.
            if (n == "name" && entry_ && capture_->target == Target::Author) {
                capture_->text.clear();
                capture_->depth = depth_;
            }
            // Other elements inside a capture add their text and nothing else; a link in an XHTML
            // body is not a link of the entry.
            return;
        }
        if (n == "author" && !t.self_closing) inside_author_ = true;
        if (n == "item" || n == "entry") {
            entry_ = FeedItem{};
            file_urls_.clear();
            atom_entry_ = n == "entry";
            summary_source_.clear();
            content_source_.clear();
            entry_depth_ = depth_;
            return;
        }
        // An RSS channel's image has a title and a link of its own. The flag keeps feed_start from
        // taking them for the feed's.
        if (n == "image" && !t.self_closing && !entry_) {
            inside_image_ = true;
            return;
        }
        if (entry_)
            entry_start(t);
        else
            feed_start(t);
    }

    void feed_start(const util::MarkupToken& t) {
        const std::string& n = t.name;
        if (n == "link") {
            if (feed_.link || inside_image_) return;
            if (attribute_is(t, "href")) {
                // A link without rel counts as alternate, while Atom's rel="self", which points at
                // the feed document, is passed over.
                if (attribute_or(t, "rel", "alternate") == "alternate")
                    feed_.link = resolve_url(base_, attribute_or(t, "href"));
            } else if (!t.self_closing) {
                begin(Target::Link);
            }
        } else if (n == "title") {
            if (!t.self_closing && feed_.title.empty() && !inside_image_) begin_title(t, atom_feed_);
        } else if (n == "subtitle" || n == "description") {
            if (!t.self_closing && !feed_.description) begin(Target::Summary);
        }
    }

    void entry_start(const util::MarkupToken& t) {
        FeedItem& item = *entry_;
        const std::string& n = t.name;
        const bool open = !t.self_closing;
        if (n == "title") {
            if (open) begin_title(t, atom_entry_);
        } else if (n == "link") {
            if (attribute_is(t, "href"))
                add_entry_link(item, base_, attribute_or(t, "href"), attribute_or(t, "rel", "alternate"),
                               attribute_or(t, "type"), &file_urls_);
            else if (open)
                begin(Target::Link);
        } else if (n == "id" || n == "guid") {
            if (open) begin(Target::Id);
        } else if (n == "pubdate" || n == "published" || n == "updated" || n == "issued" || n == "date") {
            if (open && !item.date) begin(Target::Date);
        } else if (n == "description" || n == "summary" || n == "subtitle") {
            if (open) begin(Target::Summary);
        } else if (n == "encoded") {
            if (open) begin(Target::Content);
        } else if (n == "content") {
            // The same local name serves two purposes: with an address it is a media item, without
            // one it holds the entry's full text.
            if (attribute_is(t, "url") || attribute_is(t, "href"))
                apply_media(item, t, base_, file_urls_);
            else if (open)
                begin(Target::Content);
        } else if (n == "author" || n == "creator") {
            if (open) begin(Target::Author);
        } else if (n == "name") {
            if (open && inside_author_) begin(Target::Author);
        } else if (n == "enclosure") {
            if (attribute_is(t, "url"))
                add_entry_link(item, base_, attribute_or(t, "url"), "enclosure", attribute_or(t, "type"), &file_urls_);
        } else if (n == "thumbnail" || n == "image") {
            if (attribute_is(t, "url") || attribute_is(t, "href")) apply_media(item, t, base_, file_urls_);
        }
    }

    void end(const util::MarkupToken& t) {
        // Must come before the depth is lowered, since a capture carries the depth its element had
        // while open.
        if (capture_ && capture_->depth == depth_) {
            Capture c = std::move(*capture_);
            capture_.reset();
            store(c.target, util::trim_ws(c.text), c.markup);
        }
        const std::size_t before = depth_;
        if (depth_ > 0) --depth_;
        if (t.name == "author") inside_author_ = false;
        if (t.name == "image" && !entry_) inside_image_ = false;
        // An end tag closes the entry at the depth where the entry began: with rss at 1 and
        // channel at 2, an item opens and closes at 3. A depth that stray end tags have brought
        // down to 0 counts as 1, so an entry that is itself the root can still be closed.
        if ((t.name == "item" || t.name == "entry") && entry_ && std::max<std::size_t>(before, 1) == entry_depth_)
            finish_entry();
    }

    void store(Target target, std::string_view t, bool markup) {
        if (!entry_) {
            switch (target) {
                case Target::Title: feed_.title = markup ? trimmed(util::html_to_text(t)) : std::string(t); break;
                case Target::Link: feed_.link = resolve_url(base_, t); break;
                case Target::Summary: {
                    std::string d = shorten(util::html_to_text(t), k_summary_chars);
                    if (d.empty())
                        feed_.description.reset();
                    else
                        feed_.description = std::move(d);
                    break;
                }
                default: break;
            }
            return;
        }
        FeedItem& item = *entry_;
        switch (target) {
            case Target::Title:
                // A title that was escaped twice may still hold entities after the first
                // conversion, hence the second decoding.
                item.title = markup ? trimmed(util::decode_entities(util::html_to_text(t))) : std::string(t);
                break;
            case Target::Link:
                if (!item.link)
                    if (auto url = resolve_url(base_, t)) add_entry_link(item, base_, *url, "alternate", "", &file_urls_);
                break;
            case Target::Id:
                if (item.id.empty()) item.id = std::string(t);
                // A guid is often the entry's address, so it serves as the link if none has been
                // set before it.
                if (!item.link && t.starts_with("http")) item.link = resolve_url(base_, t);
                break;
            case Target::Date:
                // An empty date stays unset, which lets a later date element of the same entry
                // fill it; otherwise the first one read is kept.
                if (t.empty())
                    item.date.reset();
                else
                    item.date = std::string(t);
                break;
            case Target::Summary: summary_source_ = std::string(t); break;
            case Target::Content: content_source_ = std::string(t); break;
            case Target::Author: apply_author(item, t); break;
        }
    }

    // Both source texts must still be this entry's, as the next start tag clears them. Resetting
    // entry_ sends what follows to the feed again.
    void finish_entry() {
        finish_feed_item(*entry_, summary_source_, content_source_, base_);
        feed_.items.push_back(std::move(*entry_));
        entry_.reset();
    }

    const util::Url& base_;
    ParsedFeed feed_;
    std::size_t depth_ = 0;
    bool inside_image_ = false;
    bool inside_author_ = false;
    bool root_seen_ = false;
    bool atom_feed_ = false;
    std::optional<FeedItem> entry_;
    bool atom_entry_ = false;
    std::unordered_set<std::string> file_urls_;  // of the open entry's files
    std::size_t entry_depth_ = 0;
    std::string summary_source_;
    std::string content_source_;
    std::optional<Capture> capture_;
};

std::string_view strip_leading_boms(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

// The position of the first "</head" in any letter case, or npos.
std::size_t find_head_end(std::string_view html) {
    for (std::size_t pos = html.find("</"); pos != std::string_view::npos; pos = html.find("</", pos + 2)) {
        // "</head" needs six bytes; if they do not fit here, they fit at no later position either.
        if (pos + 6 > html.size()) return std::string_view::npos;
        if (util::ascii_lower(html.substr(pos + 2, 4)) == "head") return pos;
    }
    return std::string_view::npos;
}

}  // namespace

// The order of the steps matters: a missing title is cut from the summary, and a missing id is
// built from the link or else from the title and date, so each step needs the one before it. With
// no link, title "News" and no date, the id becomes "News|".
void finish_feed_item(FeedItem& item, std::string_view summary_source, std::string_view content_source,
                      const util::Url& base) {
    const std::string_view source = summary_source.empty() ? content_source : summary_source;
    std::string summary = shorten(util::html_to_text(source), k_summary_chars);
    if (summary.empty())
        item.summary.reset();
    else
        item.summary = std::move(summary);

    if (!item.image) {
        // The full text is searched before the summary. If the first picture's address in one text
        // does not resolve, the other text gets its turn.
        for (std::string_view text : {content_source, summary_source}) {
            auto m = first_img_src().find(text);
            if (!m) continue;
            if (auto url = resolve_url(base, util::decode_entities(*m->group(1)))) {
                item.image = std::move(url);
                break;
            }
        }
    }

    if (item.title.empty() && item.summary) item.title = shorten(*item.summary, k_title_chars);

    if (item.id.empty()) item.id = item.link ? *item.link : item.title + "|" + item.date.value_or("");
}

// Sorts one link by what it points at. A book format, from type or extension, comes first and
// makes it a file whatever its rel says; then come pictures, then the entry's page. The first
// picture and the first page link stay, and a file address is filed once. An address that does not
// resolve is ignored.
void add_entry_link(FeedItem& item, const util::Url& base, std::string_view href, std::string_view rel,
                    std::string_view type, std::unordered_set<std::string>* file_urls) {
    auto resolved = resolve_url(base, href);
    if (!resolved) return;
    auto url = util::Url::parse(*resolved);
    if (!url) return;
    const std::string t = util::ascii_lower(type);
    if (auto label = format_label(t, *url)) {
        if (file_urls) {
            // The set mirrors the files, so an entry of many enclosures is filed in linear time.
            if (file_urls->size() != item.files.size()) {
                // Differing sizes mean files were added without the set, so it is filled again
                // from the list before it is relied on.
                file_urls->clear();
                for (const auto& f : item.files) file_urls->insert(f.url);
            }
            if (!file_urls->insert(*resolved).second) return;
        } else {
            for (const auto& f : item.files)
                if (f.url == *resolved) return;
        }
        item.files.push_back(FeedFile{std::move(*resolved), std::string(type), std::move(*label)});
        return;
    }
    if (t.starts_with("image/") || contains(rel, "thumbnail") || contains(rel, "image")) {
        if (!item.image) item.image = std::move(resolved);
        return;
    }
    // Links with another rel are dropped here, among them enclosures that are neither a known book
    // format nor a picture.
    if (rel.empty() || rel == "alternate")
        if (!item.link) item.link = std::move(resolved);
}

std::vector<DiscoveredFeed> discover_feed_links(std::string_view html, const util::Url& base) {
    // find_head_end gives npos, the largest size_t, when no head is closed, so std::min then
    // leaves the length of the page.
    std::size_t end = std::min(html.size(), find_head_end(html));
    end = std::min(end, k_discovery_scan_bytes);
    util::MarkupTokenStream stream(html, end);
    std::vector<DiscoveredFeed> found;
    util::MarkupToken tag;
    while (stream.next(tag)) {
        if (!tag.is_start("link")) continue;
        const std::string rel = util::ascii_lower(attribute_or(tag, "rel"));
        const std::string type = util::ascii_lower(attribute_or(tag, "type"));
        bool alternate = false;
        std::size_t pos = 0;
        // rel is a list of words, so "alternate" must match a whole one: "home alternate" passes
        // and "alternates" does not.
        while (pos < rel.size() && !alternate) {
            const std::size_t start = rel.find_first_not_of(" \t\n\f\r", pos);
            if (start == std::string::npos) break;
            std::size_t stop = rel.find_first_of(" \t\n\f\r", start);
            if (stop == std::string::npos) stop = rel.size();
            alternate = std::string_view(rel).substr(start, stop - start) == "alternate";
            pos = stop;
        }
        if (!alternate) continue;
        std::string kind;
        if (contains(type, "rss") || contains(type, "rdf"))
            kind = "rss";
        else if (contains(type, "atom"))
            kind = "atom";
        else if (contains(type, "feed+json"))
            kind = "json";
        else
            continue;
        auto url = resolve_url(base, attribute_or(tag, "href"));
        if (!url) continue;
        bool repeated = false;
        // A page may name one feed several times; the first mention and its title are kept.
        for (const auto& f : found) repeated = repeated || f.url == *url;
        if (repeated) continue;
        std::string title = trimmed(attribute_or(tag, "title"));
        if (title.empty()) title = util::ascii_upper(kind);
        found.push_back(DiscoveredFeed{std::move(title), std::move(*url), std::move(kind)});
    }
    return found;
}

ParsedFeed parse_xml_feed(std::string_view text, const util::Url& base) {
    XmlFeedReader reader(base);
    util::MarkupTokenStream stream(text);
    util::MarkupToken t;
    while (stream.next(t)) reader.token(t);
    return reader.finish();
}

// Tries the kinds in turn and leaves the document's kind at its default when none fits. The
// content type is a hint beside the body itself, since servers often send feeds under a general
// type.
FeedDocument parse_feed(std::string_view body, std::string_view content_type, const util::Url& base) {
    const std::string ct = util::ascii_lower(content_type);
    const std::string_view text = util::trim_ws_start(strip_leading_boms(body));
    FeedDocument doc;

    if (contains(ct, "json") || text.starts_with("{")) {
        bool too_deep = false;
        const nlohmann::json root = app::parse_json_bounded(text, &too_deep);
        // A body taken for JSON is not tried as XML or HTML afterwards, even if it does not parse.
        if (too_deep || root.is_discarded() || !root.is_object()) return doc;
        auto version = root.find("version");
        auto items = root.find("items");
        const bool versioned = version != root.end() && version->is_string() &&
                               contains(version->get_ref<const std::string&>(), "jsonfeed.org");
        // Either sign is enough: a version naming jsonfeed.org, or an "items" array. Other JSON
        // objects are not feeds.
        if (!versioned && !(items != root.end() && items->is_array())) return doc;
        doc.kind = FeedDocument::Kind::Feed;
        doc.feed = read_json_feed(root, base);
        return doc;
    }

    const std::string head = util::ascii_lower(util::take_chars(text, k_opds_head_chars));
    // Has to come before the root element is looked at: an OPDS catalogue is an Atom document, and
    // its "feed" root would pass for a plain feed.
    if (contains(head, "opds-spec.org") || contains(head, "profile=opds-catalog") || contains(ct, "profile=opds")) {
        doc.kind = FeedDocument::Kind::Opds;
        return doc;
    }

    util::MarkupTokenStream stream(text, std::min(text.size(), k_root_scan_bytes));
    util::MarkupToken t;
    // The first start tag settles the matter; text and end tags before it are skipped, and an
    // unknown root ends the loop. The scan limit holds for this search alone, while the readers
    // below get the whole text.
    while (stream.next(t)) {
        if (t.kind != util::MarkupToken::Kind::StartTag) continue;
        if (t.name == "rss" || t.name == "rdf" || t.name == "feed" || t.name == "channel") {
            doc.kind = FeedDocument::Kind::Feed;
            doc.feed = parse_xml_feed(text, base);
            return doc;
        }
        if (t.name == "html" || t.name == "head" || t.name == "body") {
            doc.kind = FeedDocument::Kind::Html;
            doc.feeds = discover_feed_links(text, base);
            return doc;
        }
        break;
    }
    // Catches pages that open with some other element, such as a bare "div", when the server says
    // they are HTML.
    if (contains(ct, "html")) {
        doc.kind = FeedDocument::Kind::Html;
        doc.feeds = discover_feed_links(text, base);
    }
    return doc;
}

}  // namespace orvel::web
