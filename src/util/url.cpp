/*
 * Parses URLs with the state machine of the WHATWG URL Standard and writes them back in normalized
 * form. Url::parse cleans the input, turns it into code points and lets UrlParser::run feed them
 * one by one to the handler of the current state. The handlers share a position, a buffer and the
 * Url being filled, and they pass control on by changing the state and moving the position. A
 * false from a handler ends the parse without a result. After success the URL is serialized once
 * into its stored href, while the accessors build their parts from the fields.
 */
#include "util/url.h"

#include <algorithm>

#include "util/unicode.h"
#include "util/url_host.h"

namespace orvel::util {
namespace {

using namespace url_detail;

char32_t ascii_lower_cp(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Compares exactly, so the scheme must already be in lower case, as on_scheme leaves it. For these
// schemes the parser also reads a backslash as a slash.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// One element per character lets the parser step back by counting. Invalid UTF-8 arrives as U+FFFD
// and does not fail here.
std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) out += decode_utf8(s, pos);
    return out;
}

// With normalized set, only the "C:" form counts; otherwise "C|" does too.
bool is_drive_letter(std::u32string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool is_drive_letter(std::string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The letter must stand as a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2), false)) return false;
    if (s.size() == 2) return true;
    char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A dot may also be spelled %2e in either case, so an encoded dot segment is resolved like a plain
// one.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// UrlParser::step maps each state to one handler, so a new state needs a case there as well.
enum class UrlParserState {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
};

// Holds one parse and is not reset, so each input needs a fresh object. The base is borrowed and
// must stay alive until run returns.
struct UrlParser {
    std::u32string in;
    const Url* base = nullptr;
    Url url;
    // Cached special_scheme(url.scheme_). Handlers that set the scheme must set this too, since it
    // decides how backslashes, empty hosts and encoding are treated.
    bool special = false;

    // Reading past the end yields k_eof, so looking ahead to p + 1 needs no bounds check.
    char32_t at(std::size_t i) const { return i < in.size() ? in[i] : k_eof; }

    // Drops the last segment, but a file URL keeps a lone drive letter: going up from /C:/ does
    // not leave the drive.
    void shorten_path() {
        if (url.scheme_ == "file" && url.path_.size() == 1 && is_drive_letter(url.path_[0], true)) return;
        if (!url.path_.empty()) url.path_.pop_back();
    }

    void copy_authority_from_base() {
        url.username_ = base->username_;
        url.password_ = base->password_;
        url.host_ = base->host_;
        url.port_ = base->port_;
    }

    UrlParserState state = UrlParserState::SchemeStart;
    // run adds one after every step. A handler therefore writes --p to have the same character
    // read again in the new state, and ++p to skip one. At position 0 the decrement wraps around
    // and the increment brings it back to 0.
    std::size_t p = 0;
    // Raw code points of the part being read. A state that ends a part must clear it before the
    // next one uses it.
    std::u32string buffer;
    std::string pbuf;  // the path segment being built, already encoded
    // The first two flags concern '@' and '[' in the authority; the last one stays set once the
    // first ':' of the credentials has been passed, so later text goes to the password.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    bool run();
    bool step(char32_t c);
    bool on_scheme_start(char32_t c);
    bool on_scheme(char32_t c);
    bool on_no_scheme(char32_t c);
    bool on_special_relative_or_authority(char32_t c);
    bool on_path_or_authority(char32_t c);
    bool on_relative(char32_t c);
    bool on_relative_slash(char32_t c);
    bool on_special_authority_slashes(char32_t c);
    bool on_special_authority_ignore_slashes(char32_t c);
    bool on_authority(char32_t c);
    bool on_host(char32_t c);
    bool on_port(char32_t c);
    bool on_file(char32_t c);
    bool on_file_slash(char32_t c);
    bool on_file_host(char32_t c);
    bool on_path_start(char32_t c);
    bool on_path(char32_t c);
    bool on_opaque_path(char32_t c);
    bool on_query(char32_t c);
    bool on_fragment(char32_t c);
};

bool UrlParser::step(char32_t c) {
    switch (state) {
        case UrlParserState::SchemeStart: return on_scheme_start(c);
        case UrlParserState::Scheme: return on_scheme(c);
        case UrlParserState::NoScheme: return on_no_scheme(c);
        case UrlParserState::SpecialRelativeOrAuthority: return on_special_relative_or_authority(c);
        case UrlParserState::PathOrAuthority: return on_path_or_authority(c);
        case UrlParserState::Relative: return on_relative(c);
        case UrlParserState::RelativeSlash: return on_relative_slash(c);
        case UrlParserState::SpecialAuthoritySlashes: return on_special_authority_slashes(c);
        case UrlParserState::SpecialAuthorityIgnoreSlashes: return on_special_authority_ignore_slashes(c);
        case UrlParserState::Authority: return on_authority(c);
        case UrlParserState::Host: return on_host(c);
        case UrlParserState::Port: return on_port(c);
        case UrlParserState::File: return on_file(c);
        case UrlParserState::FileSlash: return on_file_slash(c);
        case UrlParserState::FileHost: return on_file_host(c);
        case UrlParserState::PathStart: return on_path_start(c);
        case UrlParserState::Path: return on_path(c);
        case UrlParserState::OpaquePath: return on_opaque_path(c);
        case UrlParserState::Query: return on_query(c);
        case UrlParserState::Fragment: return on_fragment(c);
    }
    return false;
}

// Without a leading letter there can be no scheme, so the same character is read again as part of
// a relative reference.
bool UrlParser::on_scheme_start(char32_t c) {
    if (c != k_eof && is_alpha(c)) {
        buffer += ascii_lower_cp(c);
        state = UrlParserState::Scheme;
    } else {
        state = UrlParserState::NoScheme;
        --p;
    }
    return true;
}

bool UrlParser::on_scheme(char32_t c) {
    if (c != k_eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
        buffer += ascii_lower_cp(c);
    } else if (c == ':') {
        // The order matters: special is derived from the scheme just stored, and the branches
        // below depend on both. With a base of the same special scheme, "http:x" is read as
        // relative to it.
        url.scheme_ = to_utf8(buffer);
        buffer.clear();
        special = special_scheme(url.scheme_);
        if (url.scheme_ == "file") {
            state = UrlParserState::File;
        } else if (special && base && base->scheme_ == url.scheme_) {
            state = UrlParserState::SpecialRelativeOrAuthority;
        } else if (special) {
            state = UrlParserState::SpecialAuthoritySlashes;
        } else if (at(p + 1) == '/') {
            // Skips the slash that was looked at, so on_path_or_authority sees the character after
            // it.
            state = UrlParserState::PathOrAuthority;
            ++p;
        } else {
            // No slash after the colon, as in "mailto:a": the rest is one string kept in path_[0],
            // which must exist before on_opaque_path appends to it.
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = UrlParserState::OpaquePath;
        }
    } else {
        // What looked like a scheme was not one, as in "a/b". Parsing starts over: the increment
        // in run turns this value into 0.
        buffer.clear();
        state = UrlParserState::NoScheme;
        p = static_cast<std::size_t>(-1);
    }
    return true;
}

// A relative input needs a base, and a base with an opaque path accepts nothing but a fragment.
// This check is what lets on_relative use base without testing it.
bool UrlParser::on_no_scheme(char32_t c) {
    if (!base || (base->opaque_path_ && c != '#')) return false;
    if (base->opaque_path_ && c == '#') {
        url.scheme_ = base->scheme_;
        special = special_scheme(url.scheme_);
        url.opaque_path_ = true;
        url.path_ = base->path_;
        url.query_ = base->query_;
        url.fragment_ = std::string();
        state = UrlParserState::Fragment;
    } else if (base->scheme_ != "file") {
        state = UrlParserState::Relative;
        --p;
    } else {
        state = UrlParserState::File;
        --p;
    }
    return true;
}

bool UrlParser::on_special_relative_or_authority(char32_t c) {
    if (c == '/' && at(p + 1) == '/') {
        state = UrlParserState::SpecialAuthorityIgnoreSlashes;
        ++p;
    } else {
        state = UrlParserState::Relative;
        --p;
    }
    return true;
}

// After "foo:/", a second slash starts an authority; "foo:/bar" has a path and no host.
bool UrlParser::on_path_or_authority(char32_t c) {
    if (c == '/') {
        state = UrlParserState::Authority;
    } else {
        state = UrlParserState::Path;
        --p;
    }
    return true;
}

// An empty reference keeps the path and query of the base but not its fragment. "?q" replaces the
// query, and other text also drops the last path segment: "c" against /a/b gives /a/c.
bool UrlParser::on_relative(char32_t c) {
    url.scheme_ = base->scheme_;
    special = special_scheme(url.scheme_);
    if (c == '/' || (special && c == '\\')) {
        state = UrlParserState::RelativeSlash;
    } else {
        copy_authority_from_base();
        url.path_ = base->path_;
        url.query_ = base->query_;
        if (c == '?') {
            url.query_ = std::string();
            state = UrlParserState::Query;
        } else if (c == '#') {
            url.fragment_ = std::string();
            state = UrlParserState::Fragment;
        } else if (c != k_eof) {
            url.query_.reset();
            shorten_path();
            state = UrlParserState::Path;
            --p;
        }
    }
    return true;
}

// Two slashes bring a new authority; a single one keeps that of the base and starts the path from
// the root.
bool UrlParser::on_relative_slash(char32_t c) {
    if (special && (c == '/' || c == '\\')) {
        state = UrlParserState::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
        state = UrlParserState::Authority;
    } else {
        copy_authority_from_base();
        state = UrlParserState::Path;
        --p;
    }
    return true;
}

bool UrlParser::on_special_authority_slashes(char32_t c) {
    state = UrlParserState::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && at(p + 1) == '/') ++p;
    else --p;
    return true;
}

bool UrlParser::on_special_authority_ignore_slashes(char32_t c) {
    if (c != '/' && c != '\\') {
        state = UrlParserState::Authority;
        --p;
    }
    return true;
}

// Text is collected until '@' shows it was credentials or a delimiter shows it was the host. With
// "u:p@x@h" the second '@' proves the first was part of the password, so "%40" is put before "x"
// and the password becomes "p%40x".
bool UrlParser::on_authority(char32_t c) {
    if (c == '@') {
        if (at_sign_seen) buffer.insert(0, U"%40");
        at_sign_seen = true;
        for (char32_t b : buffer) {
            if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
            }
            percent_encode(password_token_seen ? url.password_ : url.username_, b, EncodeSet::Userinfo);
        }
        buffer.clear();
    } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        if (at_sign_seen && buffer.empty()) return false;
        p -= buffer.size() + 1;
        buffer.clear();
        state = UrlParserState::Host;
    } else {
        buffer += c;
    }
    return true;
}

bool UrlParser::on_host(char32_t c) {
    // Inside brackets a colon belongs to an IPv6 address, so in "[::1]:80" only the last one
    // starts the port. A port with no host before it fails for any scheme.
    if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return false;
        auto host = parse_host(buffer, !special);
        if (!host) return false;
        url.host_ = std::move(*host);
        buffer.clear();
        state = UrlParserState::Port;
    } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        --p;
        if (special && buffer.empty()) return false;
        auto host = parse_host(buffer, !special);
        if (!host) return false;
        url.host_ = std::move(*host);
        buffer.clear();
        state = UrlParserState::PathStart;
    } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer += c;
    }
    return true;
}

bool UrlParser::on_port(char32_t c) {
    if (c != k_eof && is_digit(c)) {
        buffer += c;
    } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after each digit, so a long run of digits fails before the 32-bit value
                // can overflow. Leading zeros are harmless.
                if (port > 65535) return false;
            }
            auto def = default_port(url.scheme_);
            if (def && *def == port) url.port_.reset();
            else url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
        }
        state = UrlParserState::PathStart;
        --p;
    } else {
        return false;
    }
    return true;
}

// A file URL has a host even when it is empty, which makes serialize write the "//". The base
// counts only if it is a file URL too.
bool UrlParser::on_file(char32_t c) {
    url.scheme_ = "file";
    special = true;
    url.host_ = std::string();
    if (c == '/' || c == '\\') {
        state = UrlParserState::FileSlash;
    } else if (base && base->scheme_ == "file") {
        url.host_ = base->host_;
        url.path_ = base->path_;
        url.query_ = base->query_;
        if (c == '?') {
            url.query_ = std::string();
            state = UrlParserState::Query;
        } else if (c == '#') {
            url.fragment_ = std::string();
            state = UrlParserState::Fragment;
        } else if (c != k_eof) {
            url.query_.reset();
            if (!starts_with_drive_letter(std::u32string_view(in).substr(p))) shorten_path();
            else url.path_.clear();
            state = UrlParserState::Path;
            --p;
        }
    } else {
        state = UrlParserState::Path;
        --p;
    }
    return true;
}

bool UrlParser::on_file_slash(char32_t c) {
    if (c == '/' || c == '\\') {
        state = UrlParserState::FileHost;
    } else {
        if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_drive_letter(std::u32string_view(in).substr(std::min(p, in.size()))) &&
                !base->path_.empty() && is_drive_letter(base->path_[0], true))
                url.path_.push_back(base->path_[0]);
        }
        state = UrlParserState::Path;
        --p;
    }
    return true;
}

bool UrlParser::on_file_host(char32_t c) {
    if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p;
        if (is_drive_letter(buffer, false)) {
            pbuf = to_utf8(buffer);
            buffer.clear();
            state = UrlParserState::Path;
        } else if (buffer.empty()) {
            url.host_ = std::string();
            state = UrlParserState::PathStart;
        } else {
            auto host = parse_host(buffer, false);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = UrlParserState::PathStart;
        }
    } else {
        buffer += c;
    }
    return true;
}

bool UrlParser::on_path_start(char32_t c) {
    if (special) {
        state = UrlParserState::Path;
        if (c != '/' && c != '\\') --p;
    } else if (c == '?') {
        url.query_ = std::string();
        state = UrlParserState::Query;
    } else if (c == '#') {
        url.fragment_ = std::string();
        state = UrlParserState::Fragment;
    } else if (c != k_eof) {
        state = UrlParserState::Path;
        if (c != '/') --p;
    }
    return true;
}

// A segment is settled at its delimiter: /a/b/../c becomes /a/c. When a dot segment comes last, an
// empty segment is added to keep the trailing slash, so /a/.. becomes "/"; when a slash follows,
// the next segment takes that place.
bool UrlParser::on_path(char32_t c) {
    if (c == k_eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
        const bool slash = c == '/' || (special && c == '\\');
        if (is_double_dot(pbuf)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
        } else if (is_single_dot(pbuf)) {
            if (!slash) url.path_.emplace_back();
        } else {
            // A drive given as "C|" is stored as "C:", the form that shorten_path and later parses
            // with this URL as base look for.
            if (url.scheme_ == "file" && url.path_.empty() && is_drive_letter(pbuf, false)) pbuf[1] = ':';
            url.path_.push_back(pbuf);
        }
        pbuf.clear();
        if (c == '?') {
            url.query_ = std::string();
            state = UrlParserState::Query;
        } else if (c == '#') {
            url.fragment_ = std::string();
            state = UrlParserState::Fragment;
        }
    } else {
        percent_encode(pbuf, c, EncodeSet::Path);
    }
    return true;
}

bool UrlParser::on_opaque_path(char32_t c) {
    if (c == '?') {
        url.query_ = std::string();
        state = UrlParserState::Query;
    } else if (c == '#') {
        url.fragment_ = std::string();
        state = UrlParserState::Fragment;
    } else if (c != k_eof) {
        percent_encode(url.path_[0], c, EncodeSet::C0Control);
    }
    return true;
}

// Every way into this state first sets query_ to an empty string, so it can be dereferenced here.
// The same holds for fragment_ in on_fragment.
bool UrlParser::on_query(char32_t c) {
    if (c == '#') {
        url.fragment_ = std::string();
        state = UrlParserState::Fragment;
    } else if (c != k_eof) {
        percent_encode(*url.query_, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return true;
}

bool UrlParser::on_fragment(char32_t c) {
    if (c != k_eof) percent_encode(*url.fragment_, c, EncodeSet::Fragment);
    return true;
}

// The end marker is handled as a step of its own, so that states can finish their part. A handler
// that steps back there moves p away from in.size(), and the loop goes on until one accepts the
// end. Handlers that step back also change the state, which keeps the loop from repeating itself.
bool UrlParser::run() {
    for (p = 0;; ++p) {
        if (!step(at(p))) return false;
        if (p == in.size()) return true;
    }
}

// Without a base, relative input gives nullopt. The base is only read during the call, and the
// result keeps no pointer to it.
std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    std::string cleaned;
    cleaned.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];

    UrlParser parser;
    parser.in = to_code_points(cleaned);
    parser.base = base;
    if (!parser.run()) return std::nullopt;
    // Must follow a successful run, because href_ is built from the finished fields.
    parser.url.serialize();
    return std::move(parser.url);
}

bool Url::is_special() const { return special_scheme(scheme_); }

// Includes the port when one is stored; default ports were dropped by on_port.
std::string Url::host() const {
    if (!host_) return {};
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const {
    if (opaque_path_) return path_.empty() ? std::string() : path_[0];
    std::string out;
    for (const auto& seg : path_) {
        out += '/';
        out += seg;
    }
    return out;
}

// An empty query gives an empty string here, just like a missing one, although href still shows
// the bare "?". hash treats the fragment the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = Url::parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
        return scheme_ + "://" + host();
    return "null";
}

void Url::serialize() {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without a host, a path starting with an empty segment would be written with "//" and
        // read back as an authority. The "/." in front prevents that and disappears again as a dot
        // segment when parsed.
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    href_ = std::move(out);
}

}  // namespace orvel::util
