/*
 * Media types found by suffix comparison, by a table search or by the leading bytes of an image.
 * The name functions lower-case their input first, while sniffing looks at the bytes alone and
 * gives nullopt when no signature matches. ui_content_type answers three extensions itself and
 * passes the rest on to mime_for_extension. Every type returned is a view of a string literal, so
 * it stays valid for the whole run.
 */
#include "util/mime.h"

#include <array>
#include <string>
#include <utility>

#include "util/unicode.h"

namespace orvel::util {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Keys are lower case and without the dot, as mime_for_extension compares them. The length is
// written out and must be raised with each new row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> k_served_types{{
    {"js", "text/javascript"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"xht", "application/xhtml+xml"},
    {"xhtml", "application/xhtml+xml"},
    {"css", "text/css; charset=utf-8"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"opf", "application/xml"},
    {"ncx", "application/xml"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
}};

}  // namespace

std::string_view image_mime_for_name(std::string_view name) {
    std::string n = ascii_lower(name);
    // Nothing shorter than a dot and three letters can match a suffix below.
    if (n.size() < 4) return "image/jpeg";
    if (ends_with(n, ".png")) return "image/png";
    if (ends_with(n, ".gif")) return "image/gif";
    if (n.size() >= 5 && ends_with(n, ".webp")) return "image/webp";
    if (ends_with(n, ".svg")) return "image/svg+xml";
    if (ends_with(n, ".bmp")) return "image/bmp";
    return "image/jpeg";
}

std::optional<std::string_view> sniff_image_mime(std::string_view b) {
    if (b.size() >= 3 && starts_with(b, "\xFF\xD8\xFF")) return "image/jpeg";
    if (b.size() >= 4 && starts_with(b, "\x89PNG")) return "image/png";
    if (b.size() >= 4 && starts_with(b, "GIF8")) return "image/gif";
    // RIFF holds other formats too, so the tag at bytes 8 to 11 decides; bytes 4 to 7 are the
    // container's length and are skipped.
    if (b.size() >= 13 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 2 && starts_with(b, "BM")) return "image/bmp";
    return std::nullopt;
}

std::optional<std::string_view> sniff_image_mime(std::span<const unsigned char> bytes) {
    return sniff_image_mime(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view ext_for_image_mime(std::string_view mime) {
    std::string m = ascii_lower(mime);
    if (m == "image/svg+xml") return "svg";
    if (m == "image/webp") return "webp";
    if (m == "image/png") return "png";
    if (m == "image/gif") return "gif";
    if (m == "image/bmp") return "bmp";
    return "jpg";
}

std::string_view mime_for_extension(std::string_view path) {
    std::string lower = to_lower_full(path);
    std::size_t dot = lower.rfind('.');
    // Without a dot the whole text counts as the extension, so "css" gives text/css. The view
    // points into lower, which must live until the search ends.
    std::string_view ext = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    // The table's keys are two ("js") to five ("xhtml") bytes long; a longer key would need this
    // range widened.
    if (ext.size() < 2 || ext.size() > 5) return "application/octet-stream";
    for (const auto& [e, type] : k_served_types)
        if (e == ext) return type;
    return "application/octet-stream";
}

std::string_view ui_content_type(std::string_view path) {
    std::string lower = ascii_lower(path);
    // These three are not in the table, which would give application/octet-stream for them.
    if (ends_with(lower, ".mjs")) return "text/javascript";
    if (ends_with(lower, ".json")) return "application/json";
    if (ends_with(lower, ".ico")) return "image/x-icon";
    return mime_for_extension(path);
}

}  // namespace orvel::util
