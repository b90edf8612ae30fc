/*
 * Searches the Open Library catalogue and applies a picked work to a book. A search builds the
 * address from the query, sends it and turns the answer into hits, failing as a whole if one work
 * has the wrong shape. Applying reads the pick, fetches the description and cover over the
 * network, then writes text and tags in one transaction and stores the thumbnail last. The request
 * steps come before the database is taken, so a slow server does not hold it up. Both paths read
 * the origins from the settings on each call.
 */
#include "exchange/online_meta.h"
#include "exchange/commands.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/i18n.h"
#include "library/cover_cache.h"
#include "library/cover_thumbnail.h"
#include "core/core.h"
#include "core/db.h"
#include "core/settings.h"
#include "library/organize/meta_edit.h"
#include "net/http.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "web/origins.h"

namespace orvel::exchange {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view k_fields = "key,title,author_name,first_publish_year,cover_i,subject";
constexpr std::string_view k_decode_error = "error decoding response body";

// Both commands report a failed exchange the same way; a time-out reads as a failed send,
// which the error table shows as the network message.
[[noreturn]] void http_failure(const net::HttpError& e, std::string_view url) {
    if (e.kind == net::HttpError::Kind::Timeout)
        throw Failure(fmt::format("error sending request for url ({}): operation timed out", url));
    throw Failure(e.text);
}

// nlohmann's is_number_integer is true for unsigned values as well, so those are range-checked
// apart: 9223372036854775807 passes, 9223372036854775808 does not. A number with a fraction part,
// such as 1999.0, is stored as a float and fails both tests.
bool is_int64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return true;
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool is_text_list(const json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_string()) return false;
    return true;
}

// One work of an answer as a hit; nothing when the work breaks the answer's shape.
std::optional<ordered_json> hit_from_doc(const json& doc, std::string_view cover_origin) {
    // Key and title are required. The author and subject lists may be absent but not null, while
    // year and cover number may be either; a value of another type makes the work invalid.
    if (!doc.is_object()) return std::nullopt;
    auto key = doc.find("key");
    auto title = doc.find("title");
    if (key == doc.end() || !key->is_string() || title == doc.end() || !title->is_string()) return std::nullopt;
    std::vector<std::string> authors, subjects;
    if (auto a = doc.find("author_name"); a != doc.end()) {
        if (!is_text_list(*a)) return std::nullopt;
        authors = a->get<std::vector<std::string>>();
    }
    if (auto s = doc.find("subject"); s != doc.end()) {
        if (!is_text_list(*s)) return std::nullopt;
        subjects = s->get<std::vector<std::string>>();
    }
    json year = nullptr, cover = nullptr;
    if (auto y = doc.find("first_publish_year"); y != doc.end() && !y->is_null()) {
        if (!is_int64(*y)) return std::nullopt;
        year = y->get<std::int64_t>();
    }
    if (auto c = doc.find("cover_i"); c != doc.end() && !c->is_null()) {
        if (!is_int64(*c)) return std::nullopt;
        cover = fmt::format("{}/b/id/{}-L.jpg", cover_origin, c->get<std::int64_t>());
    }
    ordered_json hit;
    hit["key"] = *key;
    hit["title"] = *title;
    // At most two authors are shown: none gives null, one gives the name, and A, B, C gives "A,
    // B".
    if (authors.empty()) hit["author"] = nullptr;
    else if (authors.size() == 1) hit["author"] = authors[0];
    else hit["author"] = authors[0] + ", " + authors[1];
    hit["year"] = year;
    hit["coverUrl"] = cover;
    if (subjects.size() > 6) subjects.resize(6);
    hit["subjects"] = subjects;
    return hit;
}

// A work key the catalogue address is built from: "/works/" and a plain id, nothing that
// could move the request elsewhere on the host.
bool is_work_key(std::string_view key) {
    if (!key.starts_with("/works/")) return false;
    // 7 is the length of "/works/". The id may hold no slash, dot, question mark or percent sign,
    // so "/works/OL1W" passes and "/works/OL1W/editions" does not.
    std::string_view id = key.substr(7);
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The picture formats the cover writer decodes, by their first bytes.
bool looks_like_image(std::string_view b) {
    auto starts = [&](std::string_view m) { return b.starts_with(m); };
    // A WebP file has "RIFF" in bytes 0 to 3, a length in 4 to 7 and "WEBP" in 8 to 11, hence the
    // minimum of 12 bytes.
    return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") ||
           starts("BM") || (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP");
}

struct Pick {
    std::string key;
    std::optional<std::string> title, author, cover_url;
    bool description = false;
    std::vector<std::string> tags;
};

// Checks the shape of the pick argument and copies it out, reporting each error under the name
// "pick". A null title, author or coverUrl counts as absent, but a null description or tags is an
// error. The code after each check relies on args.fail not returning.
Pick read_pick(const app::Args& args) {
    const json& v = args.any("pick");
    if (!v.is_object())
        args.fail("pick", fmt::format("invalid type: {}, expected struct OlApply", app::describe_json_value(v)));
    auto wrong = [&](const json& f, std::string_view want) {
        args.fail("pick", fmt::format("invalid type: {}, expected {}", app::describe_json_value(f), want));
    };
    Pick p;
    auto key = v.find("key");
    if (key == v.end()) args.fail("pick", "missing field `key`");
    if (!key->is_string()) wrong(*key, "a string");
    p.key = key->get<std::string>();
    auto opt_text = [&](const char* name, std::optional<std::string>& out) {
        auto it = v.find(name);
        if (it == v.end() || it->is_null()) return;
        if (!it->is_string()) wrong(*it, "a string");
        out = it->get<std::string>();
    };
    opt_text("title", p.title);
    opt_text("author", p.author);
    opt_text("coverUrl", p.cover_url);
    if (auto d = v.find("description"); d != v.end()) {
        if (!d->is_boolean()) wrong(*d, "a boolean");
        p.description = d->get<bool>();
    }
    if (auto t = v.find("tags"); t != v.end()) {
        if (!t->is_array()) wrong(*t, "a sequence");
        for (const auto& e : *t) {
            if (!e.is_string()) wrong(e, "a string");
            p.tags.push_back(e.get<std::string>());
        }
    }
    return p;
}

// An empty total_timeout leaves the client's own limit in force.
net::HttpRequest get_request(std::string url, const OlLimits& limits) {
    net::HttpRequest req;
    req.url = std::move(url);
    req.total_timeout = limits.total_timeout;
    return req;
}

}  // namespace

OlOrigins ol_origins(core::Core& core) {
    return {web::origin_setting(core, k_catalogue_origin_key, k_default_catalogue_origin),
            web::origin_setting(core, k_cover_origin_key, k_default_cover_origin)};
}

std::string ol_search_query(std::string_view query) {
    return "q=" + net::form_encode(util::trim_ws(query)) + "&limit=12&fields=" + net::form_encode(k_fields);
}

// An object without "docs" is a valid answer with no hits and gives an empty array. Text that does
// not parse, a "docs" that is not an array, or a single malformed work gives nothing, which
// ol_search reports as a decoding error.
std::optional<ordered_json> ol_hits_from_body(std::string_view body, std::string_view cover_origin) {
    json doc;
    try {
        doc = app::parse_json_strict(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    ordered_json hits = ordered_json::array();
    auto docs = doc.find("docs");
    if (docs == doc.end()) return hits;
    if (!docs->is_array()) return std::nullopt;
    for (const auto& d : *docs) {
        auto hit = hit_from_doc(d, cover_origin);
        if (!hit) return std::nullopt;
        hits.push_back(std::move(*hit));
    }
    return hits;
}

std::string clean_tag(std::string_view raw) {
    std::string_view s = util::trim_ws(raw);
    while (s.starts_with('#')) s.remove_prefix(1);
    std::string out;
    // A blank is written only when another character follows and something precedes it, so none
    // can end up at either edge: "## space   opera" becomes "space opera". Input of only "#" signs
    // gives an empty string, which ol_apply skips.
    bool gap = false;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t c = util::decode_utf8(s, pos);
        if (util::is_white_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        // Copies the original bytes of the character; decode_utf8 has moved pos past it.
        out.append(s.substr(start, pos - start));
    }
    return out;
}

// A work record holds its description either as plain text or as an object with the text under
// "value"; both are accepted, and another shape counts as no description.
std::optional<std::string> work_description(std::string_view body) {
    json doc = app::parse_json_bounded(body);
    if (!doc.is_object()) return std::nullopt;
    auto d = doc.find("description");
    if (d == doc.end()) return std::nullopt;
    if (d->is_string()) return d->get<std::string>();
    if (d->is_object())
        if (auto v = d->find("value"); v != d->end() && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

ordered_json ol_search(core::Core& core, std::string_view query, const OlLimits& limits) {
    const OlOrigins origins = ol_origins(core);
    const std::string url = origins.catalogue + "/search.json?" + ol_search_query(query);
    auto r = net::metadata_client().send(get_request(url, limits));
    if (!r) http_failure(r.error(), url);
    if (auto err = net::status_error(r->status, url)) throw Failure(err->text);
    auto hits = ol_hits_from_body(r->body, origins.cover);
    if (!hits) throw Failure(std::string(k_decode_error));
    return std::move(*hits);
}

void ol_apply(core::Core& core, const std::string& id, const json& pick_value, const OlLimits& limits) {
    // Wraps the value as the command's argument, so that read_pick serves direct callers with the
    // same checks and error texts.
    const json call{{"pick", pick_value}};
    app::Args args("lib_ol_apply", call);
    const Pick pick = read_pick(args);
    const OlOrigins origins = ol_origins(core);

    json patch = json::object();
    if (pick.title) patch["title"] = *pick.title;
    if (pick.author) patch["author"] = *pick.author;

    // The description is a nicety: a work record that cannot be had leaves it as it is.
    if (pick.description && is_work_key(pick.key)) {
        // The key starts with a slash, so it joins directly onto the origin.
        const std::string url = origins.catalogue + pick.key + ".json";
        auto req = get_request(url, limits);
        // 8 MiB, as 8 × 1,048,576 = 8,388,608 bytes.
        req.max_body = 8ull << 20;
        if (auto r = net::metadata_client().send(req))
            if (auto text = work_description(r->body)) patch["description"] = *text;
    }

    // The cover is fetched and made into a thumbnail before anything is written, so that a
    // bad picture leaves the book as it was.
    std::optional<std::string> thumbnail;
    // The added slash stops a longer host name that merely begins with the origin's text from
    // matching. A cover address elsewhere is passed over without an error, and the other picked
    // fields are still applied.
    if (pick.cover_url && pick.cover_url->starts_with(origins.cover + "/")) {
        const std::string& url = *pick.cover_url;
        auto req = get_request(url, limits);
        req.max_body = k_cover_download_limit;
        auto r = net::metadata_client().send(req);
        if (!r) {
            // A refused body is reported as a cover that is too large; other transport errors take
            // the common path.
            if (r.error().kind == net::HttpError::Kind::Refused) throw Failure(app::translate("cover.err.tooLarge"));
            http_failure(r.error(), url);
        }
        if (auto err = net::status_error(r->status, url)) throw Failure(err->text);
        // The first bytes are checked before decoding; a picture that passes but cannot be decoded
        // gets the same message below.
        if (!looks_like_image(r->body)) throw Failure(app::translate("cover.err.notImage"));
        auto thumb = library::make_cover_thumbnail(r->body);
        if (!thumb) throw Failure(app::translate("cover.err.notImage"));
        thumbnail = std::move(*thumb);
    }
    // Checked ahead of the transaction, so an id that cannot name a cover leaves the book's text
    // and tags unchanged.
    if (thumbnail && !library::is_cover_id(id)) throw Failure("book not found");

    // Text and tags are committed together or not at all. Picked tags are added to those the book
    // has; OR IGNORE passes over duplicates, including two subjects that clean to the same tag.
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        library::apply_book_meta(db, id, patch);
        auto ins = db.prepare("INSERT OR IGNORE INTO book_tags (book_id, tag) VALUES (?1, ?2)");
        for (const auto& raw : pick.tags) {
            std::string tag = clean_tag(raw);
            if (tag.empty()) continue;
            ins.reset();
            ins.bind_all(id, tag).run();
        }
        tx.commit();
    });
    if (thumbnail)
        if (auto w = library::store_cover_thumbnail(core, id, *thumbnail); !w) throw Failure(w.error());
    app::emit_library_changed();
}

app::CommandResult lib_ol_search(core::Core& core, const app::Args& args) {
    return ol_search(core, args.text("query"));
}

app::CommandResult lib_ol_apply(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    read_pick(args);  // argument errors come before any request
    ol_apply(core, id, args.any("pick"));
    return nullptr;
}

}  // namespace orvel::exchange
