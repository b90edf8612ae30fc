/*
 * Searches a public-domain book catalogue and turns either of two answers into the same
 * DiscoverPage. catalogue_search asks the site's OPDS search first, whose text is decoded, split
 * into markup tokens and gathered entry by entry into rows. When that fails and the filter is
 * blank, the JSON API is asked instead; its answer is read strictly into Gx records, and each book
 * is then mapped to a row. Failures travel as strings in std::expected, so the callers up to
 * catalogue_search pass them on unchanged or with a prefix.
 */
#include "web/catalogue_search.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "formats/decode.h"
#include "net/http.h"
#include "util/failure.h"
#include "util/markup.h"
#include "util/regex.h"
#include "util/unicode.h"
#include "web/origins.h"

namespace orvel::web {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view k_downloads_marker = " downloads";
constexpr std::string_view k_decode_error = "error decoding response body";

// The number is used twice: "84" gives "/cache/epub/84/pg84.cover.medium.jpg" after the site. The
// address is only built, not requested, so a row can carry a cover that does not exist.
std::string cover_address(std::string_view site, std::string_view n) {
    return fmt::format("{}/cache/epub/{}/pg{}.cover.medium.jpg", site, n, n);
}

// Counts the steps from white space into a word, so runs of spaces and spaces at the ends add
// nothing: " 12  downloads" gives 2. Working on code points lets a multi-byte space part words
// too; decode_utf8 moves pos forward, which is what ends the loop.
std::size_t word_count(std::string_view s) {
    std::size_t words = 0, pos = 0;
    bool in_word = false;
    while (pos < s.size()) {
        const char32_t c = util::decode_utf8(s, pos);
        const bool space = util::is_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The feed supplies only the number, title and content text; the cover and both format addresses
// are derived from the number. Summary and language stay unset on this path.
DiscoverBook opds_row(std::string_view site, const std::string& n, std::string_view title, std::string_view content) {
    DiscoverBook b;
    b.id = n;
    b.title = util::decode_entities(util::trim_ws(title));
    std::string author = util::decode_entities(util::trim_ws(content));
    // A text that only counts downloads names nobody.
    if (author.size() >= 10 && author.ends_with(k_downloads_marker) && word_count(author) == 2) author.clear();
    // Left unset rather than set to an empty text, so the page is written with null for the
    // author.
    if (!author.empty()) b.author = std::move(author);
    b.cover_url = cover_address(site, n);
    b.formats = {{"EPUB", fmt::format("{}/ebooks/{}.epub3.images", site, n), "application/epub+zip"},
                 {"TXT", fmt::format("{}/ebooks/{}.txt.utf-8", site, n), "text/plain; charset=utf-8"}};
    b.source = "gutenberg";
    return b;
}

// Gives the charset in lower case and without quotes, or an empty text when none is named:
// `text/html; Charset="UTF-8"; a=b` gives "utf-8". White space is trimmed before the quotes, as a
// space left outside a quote would keep it from being stripped.
std::string charset_of(std::string_view content_type) {
    const std::string lower = util::ascii_lower(content_type);
    const std::size_t at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view v = std::string_view(lower).substr(at + 8);
    v = v.substr(0, v.find(';'));
    v = util::trim_ws(v);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
}

// A charset that names no known encoding falls back to UTF-8 instead of failing the search.
std::string decode_body(std::string_view content_type, std::string_view body) {
    if (auto enc = formats::encoding_for_label(charset_of(content_type)))
        return formats::decode_with_bom_sniffing(*enc, body);
    return formats::decode_with_bom_sniffing("UTF-8", body);
}

// GET with a whole-request limit; statuses from 400 to 599 fail.
std::expected<net::HttpResponse, std::string> get(const std::string& url, std::chrono::milliseconds timeout) {
    net::HttpRequest req;
    req.url = url;
    req.total_timeout = timeout;
    req.max_body = net::k_fetch_text_limit;
    auto r = net::net_client().send(req);
    if (!r) return std::unexpected(r.error().text);
    // A refused status becomes the same kind of error text as a failed transfer, so callers have
    // one failure to handle. The answer's own address is preferred for the text, and the requested
    // one serves when that is empty.
    if (auto err = net::status_error(r->status, r->url.empty() ? url : r->url)) return std::unexpected(err->text);
    return std::move(*r);
}

// ---- the API's records, read as strictly as the interface's arguments

std::unexpected<std::string> invalid(const json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", app::describe_json_value(v), expected));
}

std::unexpected<std::string> missing(std::string_view field) {
    return std::unexpected(fmt::format("missing field `{}`", field));
}

// Only an absent key counts as an empty list; a value that is present has to satisfy read_strings.
std::expected<std::vector<std::string>, std::string> opt_strings(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::vector<std::string>{};
    return app::record_fields::read_strings(*it);
}

std::expected<GxPerson, std::string> read_person(const json& v) {
    if (!v.is_object()) return invalid(v, "struct GxPerson");
    auto it = v.find("name");
    if (it == v.end()) return missing("name");
    if (!it->is_string()) return invalid(*it, "a string");
    return GxPerson{it->get<std::string>()};
}

// The id and title are required, while authors, summaries, languages and formats may be absent. A
// null in place of the authors or formats is still a wrong type. The first bad field ends the
// reading, and parse_gx_page then refuses the whole page.
std::expected<GxBook, std::string> read_book(const json& v) {
    if (!v.is_object()) return invalid(v, "struct GxBook");
    GxBook b;
    auto id = v.find("id");
    if (id == v.end()) return missing("id");
    auto n = app::record_fields::read_u64(*id);
    if (!n) return std::unexpected(n.error());
    b.id = *n;
    auto title = v.find("title");
    if (title == v.end()) return missing("title");
    if (!title->is_string()) return invalid(*title, "a string");
    b.title = title->get<std::string>();
    if (auto a = v.find("authors"); a != v.end()) {
        if (!a->is_array()) return invalid(*a, "a sequence");
        for (const auto& p : *a) {
            auto person = read_person(p);
            if (!person) return std::unexpected(person.error());
            b.authors.push_back(std::move(*person));
        }
    }
    auto summaries = opt_strings(v, "summaries");
    if (!summaries) return std::unexpected(summaries.error());
    b.summaries = std::move(*summaries);
    auto languages = opt_strings(v, "languages");
    if (!languages) return std::unexpected(languages.error());
    b.languages = std::move(*languages);
    if (auto f = v.find("formats"); f != v.end()) {
        if (!f->is_object()) return invalid(*f, "a map");
        for (const auto& [type, url] : f->items()) {
            if (!url.is_string()) return invalid(url, "a string");
            b.formats.emplace_back(type, url.get<std::string>());
        }
    }
    return b;
}

}  // namespace

// One pass with a small state: in_entry tells the feed's own title and links from those of a book,
// and target says which text is being gathered. A row is made only at the end of an entry, and
// only if one of its links gave a book number, so navigation entries and an entry cut off before
// its end are dropped.
CatalogueFeed parse_catalogue_search_feed(std::string_view text, std::string_view site) {
    enum class Target { None, Title, Content };
    CatalogueFeed feed;
    bool in_entry = false;
    Target target = Target::None;
    std::string title, content;
    std::optional<std::string> number;
    for (const auto& t : util::next_markup_token(text)) {
        if (t.kind == util::MarkupToken::Kind::StartTag) {
            if (t.name == "entry") {
                in_entry = true;
                // Everything gathered is reset here, so nothing from an earlier entry, even an
                // unclosed one, reaches this row.
                title.clear();
                content.clear();
                number.reset();
            } else if ((t.name == "title" || t.name == "content") && in_entry && !t.self_closing) {
                // A self-closing element has no end tag to reset the target, so letting it in
                // would add the entry's later text to the title or content.
                target = t.name == "title" ? Target::Title : Target::Content;
            } else if (t.name == "link" && !t.attributes.empty()) {
                if (!in_entry) {
                    // Comparing optionals makes a link without a rel simply unequal. Only a link
                    // outside the entries says that the feed goes on.
                    if (t.attribute("rel") == std::optional<std::string_view>("next")) feed.has_next = true;
                } else if (auto m = net::catalogue_link_pattern().find(t.attribute("href").value_or(""))) {
                    // When several links of an entry match, the last one gives the number.
                    number = std::string(*m->group(1));
                }
            }
        } else if (t.kind == util::MarkupToken::Kind::Text) {
            // Text may arrive in several tokens, so it is appended; opds_row trims it and decodes
            // entities once it is whole.
            if (in_entry && target == Target::Title) title += t.text;
            else if (in_entry && target == Target::Content) content += t.text;
        } else if (t.name == "title" || t.name == "content") {
            target = Target::None;
        } else if (t.name == "entry") {
            if (number) feed.rows.push_back(opds_row(site, *number, title, content));
            in_entry = false;
            number.reset();
        }
    }
    return feed;
}

// The count and results are required. One unreadable book fails the page rather than being
// skipped, so a short list is not mistaken for a full answer.
std::expected<GxPage, std::string> parse_gx_page(std::string_view body) {
    json doc;
    try {
        // The catalogue may name one media type twice in a book's formats; the last one counts.
        doc = app::parse_json_strict(body, "formats");
    } catch (const Failure& f) {
        return std::unexpected(f.what());
    }
    if (!doc.is_object()) return invalid(doc, "struct GxPage");
    GxPage page;
    auto count = doc.find("count");
    if (count == doc.end()) return missing("count");
    auto n = app::record_fields::read_u64(*count);
    if (!n) return std::unexpected(n.error());
    page.count = *n;
    // Absent and null both mean that no page follows; gutendex_fetch looks only at whether next is
    // set, not at its address.
    if (auto next = doc.find("next"); next != doc.end() && !next->is_null()) {
        if (!next->is_string()) return invalid(*next, "a string");
        page.next = next->get<std::string>();
    }
    auto results = doc.find("results");
    if (results == doc.end()) return missing("results");
    if (!results->is_array()) return invalid(*results, "a sequence");
    for (const auto& b : *results) {
        auto book = read_book(b);
        if (!book) return std::unexpected(book.error());
        page.results.push_back(std::move(*book));
    }
    return page;
}

int catalogue_format_rank(std::string_view label) {
    if (label == "EPUB") return 0;
    if (label == "PDF") return 1;
    return 2;
}

DiscoverBook map_catalogue_book(GxBook book) {
    DiscoverBook out;
    // Sorting by media type, then address, makes the choices below independent of the order in the
    // answer: the first EPUB is kept, while the last JPEG becomes the cover.
    std::ranges::sort(book.formats);
    for (auto& [type, url] : book.formats) {
        const std::string lower = util::to_lower_full(type);
        auto existing = [&](std::string_view label) {
            return std::ranges::find_if(out.formats, [&](const DiscoverFormat& f) { return f.label == label; });
        };
        if (lower.size() >= 16 && lower.starts_with("application/epub")) {
            if (existing("EPUB") == out.formats.end()) out.formats.push_back({"EPUB", url, type});
        } else if (lower.size() >= 10 && lower.starts_with("text/plain")) {
            // The first plain text that is not a .zip is taken, and a later one whose type names
            // utf-8 replaces it. For example "text/plain; charset=us-ascii" sorts ahead of
            // "text/plain; charset=utf-8", so the second ends up in the row.
            auto txt = existing("TXT");
            if (txt != out.formats.end()) {
                if (lower.find("utf-8") != std::string::npos) *txt = {"TXT", url, type};
            } else if (!url.ends_with(".zip")) {
                out.formats.push_back({"TXT", url, type});
            }
        } else if (lower == "application/pdf") {
            out.formats.push_back({"PDF", url, type});
        } else if (lower.starts_with("image/jpeg")) {
            out.cover_url = url;
        }
    }
    // The stable sort puts EPUB, PDF and TXT in that order and keeps several PDFs in their order
    // by address.
    std::ranges::stable_sort(out.formats, {}, [](const DiscoverFormat& f) { return catalogue_format_rank(f.label); });

    std::string authors;
    // At most two authors are shown, whatever the length of the list.
    for (std::size_t i = 0; i < std::min<std::size_t>(2, book.authors.size()); ++i) {
        std::string_view name = book.authors[i].name;
        std::string shown(name);
        // A name with one comma is turned round: "Doe, Jane" becomes "Jane Doe". With a further
        // comma, as in "Doe, Jane, Dr.", it stays as written, since the parts cannot simply be
        // swapped.
        if (const std::size_t comma = name.find(", "); comma != std::string_view::npos) {
            const std::string_view after = name.substr(comma + 2);
            if (after.find(',') == std::string_view::npos)
                shown = std::string(after) + " " + std::string(name.substr(0, comma));
        }
        if (!authors.empty()) authors += ", ";
        authors += shown;
    }
    if (!book.authors.empty()) out.author = std::move(authors);
    out.id = std::to_string(book.id);
    out.title = std::move(book.title);
    if (!book.summaries.empty()) out.summary = std::move(book.summaries.front());
    if (!book.languages.empty()) out.language = std::move(book.languages.front());
    out.source = "gutenberg";
    return out;
}

std::expected<DiscoverPage, std::string> search_catalogue_opds(std::string_view site, std::string_view query,
                                                               std::string_view filter, std::uint32_t page) {
    const std::uint64_t p = std::max<std::uint32_t>(page, 1);
    // The index counts rows from 1: with 25 to a page, page 1 starts at 1, page 2 at 26 and page 3
    // at 51. Page 0 was raised to 1 above, which keeps the subtraction from wrapping.
    const std::uint64_t start = k_catalogue_page_size * p - (k_catalogue_page_size - 1);
    const std::string_view q = util::trim_ws(query);
    // The outer trim removes the joining space when the query or the filter is blank.
    const std::string text(util::trim_ws(std::string(q) + " " + std::string(util::trim_ws(filter))));
    std::string url = std::string(site) + "/ebooks/search.opds/?query=" + net::form_encode(text) +
                      "&start_index=" + std::to_string(start);
    // Depends on the query alone, so a search by filter only is also ordered by downloads.
    if (q.empty()) url += "&sort_order=downloads";
    auto r = get(url, 20s);
    if (!r) return std::unexpected(r.error());
    const std::string body = decode_body(r->header("Content-Type").value_or(""), r->body);
    CatalogueFeed feed = parse_catalogue_search_feed(body, site);
    DiscoverPage out;
    // No total is read from the feed, so this counts the rows up to the end of this page: page 3
    // with 10 rows gives 51 - 1 + 10 = 60.
    out.count = start - 1 + feed.rows.size();
    out.has_next = feed.has_next;
    out.results = std::move(feed.rows);
    return out;
}

std::expected<DiscoverPage, std::string> gutendex_fetch(std::string_view api, std::string_view query,
                                                        std::uint32_t page) {
    const std::uint32_t p = std::max<std::uint32_t>(page, 1);
    const std::string url =
        std::string(api) + "/books/?search=" + net::form_encode(query) + "&page=" + std::to_string(p);
    auto r = get(url, 30s);
    if (!r) return std::unexpected(r.error());
    auto gx = parse_gx_page(r->body);
    // The prefix sets an answer that arrived but could not be read apart from a failed request,
    // whose text is passed on as it is.
    if (!gx) return std::unexpected(fmt::format("{}: {}", k_decode_error, gx.error()));
    DiscoverPage out;
    out.count = gx->count;
    out.has_next = gx->next.has_value();
    for (auto& b : gx->results) out.results.push_back(map_catalogue_book(std::move(b)));
    return out;
}

std::expected<DiscoverPage, std::string> catalogue_search(core::Core& core, std::string_view query,
                                                          std::string_view filter, std::uint32_t page) {
    // An OPDS answer without rows is still a success and does not lead to the API. When the API is
    // asked, the first error is dropped and the API's result or error is the final one.
    auto opds = search_catalogue_opds(catalogue_site_origin(core), query, filter, page);
    if (opds) return opds;
    // A facet filter means nothing to the API, which would answer a different search.
    if (!util::trim_ws(filter).empty()) return opds;
    return gutendex_fetch(catalogue_api_origin(core), query, page);
}

}  // namespace orvel::web
