/*
 * Serves catalogue cover images to pages under an id that is the cover's URL written in hex. A
 * request decodes the id, parses the URL, compares its origin with the catalogues saved in the
 * settings, and only then fetches under a size and time limit. Each step that fails ends the
 * request with its own error response, so nothing is fetched before the origin check passes.
 */
#include "protocol/catalogue_cover.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "core/settings.h"
#include "net/fetch_bounded.h"
#include "util/url.h"

namespace orvel::protocol {

namespace {

constexpr std::chrono::milliseconds k_cover_timeout{20'000};

// Reads two digits per byte, high half first: "2f" gives 2 * 16 + 15 = 47, a slash. Empty,
// odd-length or non-hex input gives nothing.
std::optional<std::string> from_hex(std::string_view id) {
    if (id.empty() || id.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(id.size() / 2);
    for (std::size_t i = 0; i < id.size(); i += 2) {
        const int hi = digit(id[i]), lo = digit(id[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Whether the origin is that of a saved catalogue (the settings' "sources" of kind "opds").
bool is_saved_catalogue_origin(core::Core& core, const std::string& origin) {
    auto text = core.with_db([](core::Database& db) { return core::get_setting(db, "ui"); });
    if (!text) return false;
    const nlohmann::json doc = app::parse_json_bounded(*text);
    const auto sources = doc.is_object() ? doc.find("sources") : doc.end();
    if (!doc.is_object() || sources == doc.end() || !sources->is_array()) return false;
    for (const auto& s : *sources) {
        // The contains test must come first, since indexing a const json object with a missing key
        // is undefined.
        if (!s.is_object() || !s.contains("url") || !s["url"].is_string()) continue;
        // An entry without a kind still counts as a catalogue.
        if (s.contains("kind") && s["kind"] != "opds") continue;
        const auto url = util::Url::parse(s["url"].get<std::string>());
        if (url && url->origin() == origin) return true;
    }
    return false;
}

}  // namespace

std::string catalogue_cover_id(std::string_view url) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(url.size() * 2);
    // Unsigned matters here: a byte above 127 held in a signed char would shift to a negative
    // table index.
    for (unsigned char c : url) {
        out.push_back(k_digits[c >> 4]);
        out.push_back(k_digits[c & 15]);
    }
    return out;
}

ContentResponse serve_catalogue_cover(core::Core& core, std::string_view id) {
    const auto text = from_hex(id);
    // A bad id and an unparsable URL both leave this empty, so one test below answers 400 for
    // either.
    const auto url = text ? util::Url::parse(*text) : std::nullopt;
    if (!url || url->scheme() != "http" || url->hostname().empty()) return scheme_error_response(400, "bad route");
    // Only the user's own catalogues: a page cannot make the program fetch from elsewhere.
    if (!is_saved_catalogue_origin(core, url->origin())) return scheme_error_response(403, "not a saved catalogue");
    auto got = net::fetch_bounded(url->href(), k_catalogue_cover_limit, k_cover_timeout, false);
    if (!got) return scheme_error_response(502, got.error());
    if (got->status != 200 || !got->content_type.starts_with("image/"))
        return scheme_error_response(502, "not an image");
    return scheme_ok_response(std::move(got->body), got->content_type, false);
}

}  // namespace orvel::protocol
