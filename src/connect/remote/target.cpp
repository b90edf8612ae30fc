// The request target as the phone remote reads it: the decoded path, the query's parameters
// and the route they name.
#include "connect/remote/routes.h"
#include "util/unicode.h"

namespace orvel::connect::remote {

// Percent escapes are decoded first and the UTF-8 repair comes after, because escapes can spell
// bytes that are not valid UTF-8.
std::string decode_query_component(std::string_view raw) { return util::to_valid_utf8(net::percent_decode(raw, true)); }
std::string decode_path(std::string_view raw) { return util::to_valid_utf8(net::percent_decode(raw, false)); }

// Cuts at the raw "&" and "=" before decoding, so an escaped %26 or %3D stays inside its name or
// value. "a=1&&b&a=2" gives a = "2" and b = "": the empty piece is skipped, a name without "="
// gets an empty value, and a later duplicate replaces the earlier one.
Params parse_query(std::string_view raw_query) {
    Params params;
    while (!raw_query.empty()) {
        const auto amp = raw_query.find('&');
        const std::string_view piece = raw_query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            std::string name = decode_query_component(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : decode_query_component(piece.substr(eq + 1));
            params.insert_or_assign(std::move(name), std::move(value));
        }
        // The last piece has no "&" after it; without this break, npos + 1 would wrap to 0 and the
        // loop would never advance.
        if (amp == std::string_view::npos) break;
        raw_query.remove_prefix(amp + 1);
    }
    return params;
}

std::optional<std::string> query_param(const Params& params, std::string_view name) {
    if (auto it = params.find(name); it != params.end()) return it->second;
    return std::nullopt;
}

Target split_target(std::string_view target) {
    const auto q = target.find('?');
    Target t;
    // Without a "?", q is npos and substr takes the whole target. The split comes before decoding,
    // so %3F stays part of the path.
    t.path = decode_path(target.substr(0, q));
    if (q != std::string_view::npos) t.params = parse_query(target.substr(q + 1));
    return t;
}

// Expects the decoded path without its query. Fixed paths must match exactly, while covers and
// files match by prefix, with the remainder left unchecked here.
Route route_of(std::string_view method, std::string_view path) {
    if (method == "GET") {
        if (path == "/" || path == "/index.html") return Route::Page;
        if (path == "/api/state") return Route::State;
        if (path == "/api/books") return Route::Books;
        if (path.starts_with(k_cover_prefix)) return Route::Cover;
        if (path.starts_with(k_file_prefix)) return Route::File;
    } else if (method == "POST" && path == "/api/cmd") {
        return Route::Cmd;
    }
    if ((method == "POST" || method == "PUT") && path == "/api/upload") return Route::Upload;
    return Route::NotFound;
}

}  // namespace orvel::connect::remote
