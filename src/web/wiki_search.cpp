/*
 * Searches the wiki through its query API and turns the pages found into book rows with an EPUB
 * export address. search_wiki gets titles from a search, or from the featured list when there is
 * nothing to search for, and hands them to describe_wiki_pages. That function fetches the source
 * text of those pages in one request, drops the pages that are not works, and fills each row from
 * the header template at the top of the text. Both go through wikisource_api_get, whose error text
 * is passed up unchanged and ends the whole call, while a single unsuitable page is just left out.
 */
#include "web/wiki_search.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "net/http.h"
#include "util/regex.h"
#include "util/unicode.h"
#include "util/url.h"

namespace orvel::web {

namespace {

using nlohmann::json;

// Enough for a normalized title followed by a redirect, with one hop to spare; the bound also ends
// a loop such as A to B to A.
constexpr int k_redirect_hops = 3;
constexpr std::size_t k_header_lines = 40;
constexpr int k_template_passes = 4;
constexpr std::size_t k_summary_chars = 240;
constexpr std::size_t k_edition_probe_chars = 12;

// The name ends at the first "=" and the value is all that follows, so "| title = A=B" gives
// "title" and " A=B".
const util::Regex& header_field_pattern() {
    static const util::Regex re(R"(^\s*\|?\s*([^=|]+?)\s*=(.*)$)");
    return re;
}
const util::Regex& wiki_link_pattern() {
    static const util::Regex re(R"(\[\[(?:[^\]|]*\|)?([^\]|]*)\]\])");
    return re;
}
// Matches only a template with no braces inside, that is, the innermost one; clean_field_value
// repeats it to work outwards.
const util::Regex& inner_template_pattern() {
    static const util::Regex re(R"(\{\{[^{}]*\}\})");
    return re;
}
const util::Regex& markup_tag_pattern() {
    static const util::Regex re(R"(<[^>]+>)");
    return re;
}

// describe_wiki_pages relies on formatversion=2, under which the API sends "pages" as an array and
// not as an object keyed by page id.
std::string query_string(const QueryPairs& pairs) {
    std::string q = "format=json&formatversion=2";
    for (const auto& [k, v] : pairs) q += "&" + net::form_encode(k) + "=" + net::form_encode(v);
    return q;
}

// Erases each occurrence and puts nothing in its place. `what` must not be empty: an empty needle
// is found at the same spot forever.
void replace_all_plain(std::string& s, std::string_view what) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// A run of white space is written as one space only when another character follows, so none is
// left at either end.
std::string collapse_ws(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    bool space = false;
    while (pos < s.size()) {
        const std::size_t from = pos;
        const char32_t c = util::decode_utf8(s, pos);
        if (util::is_white_space(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out.append(s.substr(from, pos - from));
    }
    return out;
}

// Links and templates must go before the cut at "|", because both use that sign inside. "[[A|B]]
// {{x|{{y}}}}| year = 1934" becomes "B {{x|{{y}}}}| year = 1934", loses the inner template in the
// first pass and the outer in the second, and ends as "B". Templates nested deeper than
// k_template_passes are not fully removed.
std::string clean_field_value(std::string_view raw) {
    std::string v = wiki_link_pattern().replace_all(raw, "$1");
    for (int pass = 0; pass < k_template_passes; ++pass) {
        std::string next = inner_template_pattern().replace_all(v, "");
        if (next == v) break;
        v = std::move(next);
    }
    v = markup_tag_pattern().replace_all(v, "");
    // Bold marks go before italic ones; the other way round, each run of three quotes would leave
    // one behind.
    replace_all_plain(v, "'''");
    replace_all_plain(v, "''");
    v = v.substr(0, v.find('|'));
    return collapse_ws(util::trim_ws(v));
}

// The pointer leads into `o`, which must outlive it. A key that is present with a null value still
// gives a pointer.
const json* member(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

const json* path(const json& o, std::initializer_list<const char*> keys) {
    const json* at = &o;
    for (const char* k : keys) {
        at = member(*at, k);
        if (!at) return nullptr;
    }
    return at;
}

// Leading white space is trimmed because has_header tests the very start of the text. A page
// without readable content gives an empty string.
std::string page_text(const json& page) {
    const json* revisions = member(page, "revisions");
    if (!revisions || !revisions->is_array() || revisions->empty()) return {};
    const json* content = path((*revisions)[0], {"slots", "main", "content"});
    if (!content || !content->is_string()) return {};
    return std::string(util::trim_ws_start(content->get_ref<const std::string&>()));
}

// The marker has 7 characters, so within a probe of 12 up to 5 white-space characters may stand
// among them.
bool is_edition_list(std::string_view text) {
    std::string probe;
    std::string_view head = util::take_chars(text, k_edition_probe_chars);
    std::size_t pos = 0;
    while (pos < head.size()) {
        const std::size_t from = pos;
        if (!util::is_white_space(util::decode_utf8(head, pos))) probe.append(head.substr(from, pos - from));
    }
    return probe.starts_with("{{판본머리말");
}

bool has_header(std::string_view text) {
    return text.starts_with("{{머리말") || util::to_lower_full(util::take_chars(text, 8)).starts_with("{{header");
}

}  // namespace

// Starts at the second line, as the first one opens the template; a text of one line gives an
// empty header. Reading ends at a line that starts with "}}" or after k_header_lines lines,
// counting those that hold no field. If a field comes twice, the later value that is not empty
// wins.
WikiHeader read_wiki_header(std::string_view text) {
    WikiHeader h;
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return h;
    ++pos;
    for (std::size_t n = 0; n < k_header_lines && pos < text.size(); ++n) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (util::trim_ws_start(line).starts_with("}}")) break;
        auto m = header_field_pattern().find(line);
        if (!m) continue;
        std::string value = clean_field_value(m->group(2).value_or(""));
        // An empty field stays unset, so that the caller can fall back, as it does to the page's
        // title.
        if (value.empty()) continue;
        const std::string name = util::to_lower_full(util::trim_ws(m->group(1).value_or("")));
        if (name == "title" || name == "제목") h.title = std::move(value);
        else if (name == "author" || name == "저자" || name == "지은이") h.author = std::move(value);
        else if (name == "notes" || name == "설명") h.description = std::string(util::take_chars(value, k_summary_chars));
    }
    return h;
}

// Fails in four ways: no answer, a bad status, a body that is not JSON, and an "error" member in a
// well-formed body. The last needs its own test because the API can report an error under a
// successful status.
std::expected<json, std::string> wikisource_api_get(std::string_view origin, const QueryPairs& pairs) {
    const std::string url = std::string(origin) + "/w/api.php?" + query_string(pairs);
    net::HttpRequest req;
    req.url = url;
    auto r = net::wiki_client().send(req);
    if (!r) return std::unexpected(r.error().text);
    if (auto err = net::status_error(r->status, r->url.empty() ? url : r->url)) return std::unexpected(err->text);
    json value = json::parse(r->body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("error decoding response body"));
    if (const json* error = member(value, "error")) {
        const json* info = member(*error, "info");
        const json* code = member(*error, "code");
        std::string text = info && info->is_string()   ? info->get<std::string>()
                           : code && code->is_string() ? code->get<std::string>()
                                                       : std::string("error");
        return std::unexpected("wikisource: " + text);
    }
    return value;
}

// Encoding the title keeps an "&" in it from starting a new parameter. An address that does not
// parse gives an empty string.
std::string wiki_export_url(std::string_view export_origin, std::string_view title) {
    const std::string url = std::string(export_origin) + "/?lang=ko&page=" + net::form_encode(title) + "&format=epub-3";
    auto parsed = util::Url::parse(url);
    return parsed ? parsed->href() : std::string();
}

// Rows follow the order of `titles`, not of the answer. The titles are joined with "|", which a
// wiki title cannot contain. An empty list returns before any request is made.
std::expected<std::vector<DiscoverBook>, std::string> describe_wiki_pages(std::string_view origin,
                                                                          std::string_view export_origin,
                                                                          const std::vector<std::string>& titles) {
    std::vector<DiscoverBook> rows;
    if (titles.empty()) return rows;
    std::string joined;
    for (const auto& t : titles) joined += (joined.empty() ? "" : "|") + t;
    auto answer = wikisource_api_get(origin, {{"action", "query"},
                                              {"titles", joined},
                                              {"prop", "revisions|pageprops"},
                                              {"rvprop", "content"},
                                              {"rvslots", "main"},
                                              {"redirects", "1"}});
    if (!answer) return std::unexpected(answer.error());
    const json* query = member(*answer, "query");
    // Holds both kinds of renaming in one map: with "foo" normalized to "Foo" and "Foo" redirected
    // to "Bar", two hops lead from the title asked for to the page sent back.
    std::map<std::string, std::string> renamed;
    for (const char* key : {"normalized", "redirects"}) {
        const json* list = query ? member(*query, key) : nullptr;
        if (!list || !list->is_array()) continue;
        for (const json& e : *list) {
            const json* from = member(e, "from");
            const json* to = member(e, "to");
            if (from && to && from->is_string() && to->is_string())
                renamed[from->get<std::string>()] = to->get<std::string>();
        }
    }
    // The values point into `answer`, which must stay alive and unchanged until the rows are
    // built.
    std::map<std::string, const json*> pages;
    if (const json* list = query ? member(*query, "pages") : nullptr; list && list->is_array())
        for (const json& p : *list)
            if (const json* t = member(p, "title"); t && t->is_string()) pages[t->get<std::string>()] = &p;

    std::set<std::string> done;
    for (const auto& input : titles) {
        std::string title = input;
        for (int hop = 0; hop < k_redirect_hops; ++hop) {
            auto it = renamed.find(title);
            if (it == renamed.end()) break;
            title = it->second;
        }
        auto found = pages.find(title);
        if (found == pages.end()) continue;
        const json& page = *found->second;
        if (member(page, "missing")) continue;
        const json* ns = member(page, "ns");
        // Namespace 0 is the wiki's main one; author, talk and other pages are not works.
        if (!ns || !ns->is_number_integer() || ns->get<std::int64_t>() != 0) continue;
        if (const json* props = member(page, "pageprops"); props && member(*props, "disambiguation")) continue;
        const std::string text = page_text(page);
        if (is_edition_list(text)) continue;
        WikiHeader header;
        if (has_header(text)) header = read_wiki_header(text);
        // Keyed by the title after renaming, so two titles that redirect to one page give one row.
        if (!done.insert(title).second) continue;

        DiscoverBook b;
        const json* id = member(page, "pageid");
        b.id = id && id->is_number_integer() ? id->dump() : title;
        b.title = header.title.value_or(title);
        b.author = std::move(header.author);
        b.summary = std::move(header.description);
        b.language = "ko";
        b.formats = {{"EPUB", wiki_export_url(export_origin, title), "application/epub+zip"}};
        b.source = "wikisource";
        rows.push_back(std::move(b));
    }
    return rows;
}

// With query and filter both blank, `page` is ignored and the featured titles come back as a
// single page.
std::expected<DiscoverPage, std::string> search_wiki(std::string_view origin, std::string_view export_origin,
                                                     std::string_view query, std::string_view filter,
                                                     std::uint32_t page) {
    const std::string text = std::string(
        util::trim_ws(std::string(util::trim_ws(query)) + " " + std::string(util::trim_ws(filter))));
    DiscoverPage out;
    if (text.empty()) {
        std::vector<std::string> titles(featured_wiki_titles.begin(), featured_wiki_titles.end());
        auto rows = describe_wiki_pages(origin, export_origin, titles);
        if (!rows) return std::unexpected(rows.error());
        // The count is read before the rows are moved out.
        out.count = rows->size();
        out.results = std::move(*rows);
        return out;
    }
    // Page 0 counts as page 1, which keeps the subtraction from wrapping round; page 3 skips two
    // pages of results. The sum is done in 64 bits, so a large page number does not overflow.
    const std::uint64_t offset = (std::max<std::uint64_t>(page, 1) - 1) * WIKI_RESULTS_PER_PAGE;
    auto answer = wikisource_api_get(origin, {{"action", "query"},
                                              {"list", "search"},
                                              {"srsearch", text},
                                              {"srnamespace", "0"},
                                              {"srlimit", std::to_string(WIKI_RESULTS_PER_PAGE)},
                                              {"sroffset", std::to_string(offset)},
                                              {"srinfo", "totalhits"},
                                              {"srprop", ""}});
    if (!answer) return std::unexpected(answer.error());
    std::vector<std::string> titles;
    if (const json* hits = path(*answer, {"query", "search"}); hits && hits->is_array()) {
        for (const json& hit : *hits) {
            const json* t = member(hit, "title");
            if (!t || !t->is_string()) continue;
            std::string_view name = t->get_ref<const std::string&>();
            // A hit on a subpage stands for its work: "T/1" and "T/2" both become "T", which is
            // listed once. A page of results can therefore hold fewer rows than hits.
            name = util::trim_ws(name.substr(0, name.find('/')));
            if (name.empty() || std::find(titles.begin(), titles.end(), name) != titles.end()) continue;
            titles.emplace_back(name);
        }
    }
    auto rows = describe_wiki_pages(origin, export_origin, titles);
    if (!rows) return std::unexpected(rows.error());
    const json* total = path(*answer, {"query", "searchinfo", "totalhits"});
    // The total counts search hits, before subpages are merged and unsuitable pages dropped, so it
    // can exceed the rows shown. Without a usable total the number of rows stands in, which is why
    // the move comes after this line.
    out.count = total && total->is_number_unsigned() ? total->get<std::uint64_t>() : rows->size();
    out.has_next = member(*answer, "continue") != nullptr;
    out.results = std::move(*rows);
    return out;
}

}  // namespace orvel::web
