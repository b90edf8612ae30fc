#include "util/markup.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/entities.h"
#include "util/regex.h"

#include "util/unicode.h"

namespace orvel::util {

namespace {

std::size_t find_byte(std::string_view s, std::size_t from, char c) {
    if (from >= s.size()) return std::string_view::npos;
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
    return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// The position after the end of what starts at pos, or the end of the input.
std::size_t after(std::string_view s, std::size_t pos, std::string_view terminator) {
    std::size_t at = s.find(terminator, pos);
    return at == std::string_view::npos ? s.size() : at + terminator.size();
}

bool is_name_start(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 0xAA && is_alphabetic(c));
}

// The closing ">" of a start tag beginning at lt, skipping quoted runs; npos when there is none.
// One forward walk: every byte is looked at once.
std::size_t start_tag_end(std::string_view s, std::size_t lt) {
    std::size_t pos = lt + 1;
    while (pos < s.size()) {
        const char c = s[pos];
        if (c == '>') return pos;
        if (c == '"' || c == '\'') {
            const std::size_t close = find_byte(s, pos + 1, c);
            if (close == std::string_view::npos) return std::string_view::npos;
            pos = close + 1;
            continue;
        }
        ++pos;
    }
    return std::string_view::npos;
}

bool is_attribute_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }

// Skips the characters of an attribute name (word characters, ":", "." and "-") from pos.
std::size_t skip_attribute_name(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            if (!((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == ':' ||
                  b == '.' || b == '-'))
                break;
            ++pos;
            continue;
        }
        std::size_t next = pos;
        const char32_t c = decode_utf8(s, next);
        if (!(is_alphabetic(c) || is_numeric(c))) break;
        pos = next;
    }
    return pos;
}

std::size_t skip_white_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_white_space(decode_utf8(s, next))) break;
        pos = next;
    }
    return pos;
}

// The attributes of a tag's content after its name: every non-overlapping name="value" or
// name='value', searched from left to right; anything else between them is passed over.
// A failed candidate is skipped past its whole name (a match starting inside the same name
// would fail the same way), and a value whose quotation mark never closes again is known
// to fail without searching, so the walk stays linear.
void parse_attributes(std::string_view rest, std::vector<MarkupAttribute>& out, std::string (*decode)(std::string_view)) {
    const std::size_t last_double = rest.rfind('"');
    const std::size_t last_single = rest.rfind('\'');
    std::size_t pos = 0;
    while (pos < rest.size()) {
        if (!is_attribute_name_start(rest[pos])) {
            ++pos;
            continue;
        }
        const std::size_t name_end = skip_attribute_name(rest, pos + 1);
        std::size_t p = skip_white_space(rest, name_end);
        if (p >= rest.size() || rest[p] != '=') {
            pos = name_end;
            continue;
        }
        p = skip_white_space(rest, p + 1);
        if (p >= rest.size() || (rest[p] != '"' && rest[p] != '\'')) {
            pos = name_end;
            continue;
        }
        const char quote = rest[p];
        const std::size_t last = quote == '"' ? last_double : last_single;
        if (last == std::string_view::npos || last <= p) {
            pos = name_end;
            continue;
        }
        const std::size_t close = find_byte(rest, p + 1, quote);
        MarkupAttribute a;
        a.name = markup_local_name(rest.substr(pos, name_end - pos));
        a.value = decode(rest.substr(p + 1, close - (p + 1)));
        out.push_back(std::move(a));
        pos = close + 1;
    }
}

std::optional<char32_t> parse_reference_number(std::string_view digits, int base) {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * std::uint64_t(base) + std::uint64_t(d);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Replaces the reference that starts with the "&" at amp, appending its text to out, and
// returns the position after it; npos when no reference starts there.
// Numeric references end with ";" within the next 11 bytes. A named reference is the
// longest name of the HTML list: with its ";", or one of the legacy names without one. In
// an attribute value a legacy name followed by a letter, digit or "=" stays as written.
std::size_t decode_reference(std::string_view s, std::size_t amp, bool in_attribute, std::string& out) {
    const std::size_t start = amp + 1;
    if (start < s.size() && s[start] == '#') {
        const std::size_t window = std::min<std::size_t>(11, s.size() - start);
        const std::size_t semi = s.substr(start, window).find(';');
        if (semi == std::string_view::npos || semi < 2) return std::string_view::npos;
        const std::string_view body = s.substr(start, semi);
        std::optional<char32_t> c;
        if (body[1] == 'x' || body[1] == 'X') c = parse_reference_number(body.substr(2), 16);
        else c = parse_reference_number(body.substr(1), 10);
        if (!c) return std::string_view::npos;
        append_utf8(out, *c);
        return start + semi + 1;
    }
    std::size_t end = start;
    while (end < s.size() && end - start < k_longest_reference_name && is_ascii_alnum(s[end])) ++end;
    if (end == start) return std::string_view::npos;
    if (end < s.size() && s[end] == ';') {
        if (auto text = find_named_reference(s.substr(start, end + 1 - start))) {
            out.append(*text);
            return end + 1;
        }
    }
    for (std::size_t len = std::min(end - start, k_longest_legacy_reference_name); len >= 2; --len) {
        auto text = find_named_reference(s.substr(start, len));
        if (!text) continue;
        const std::size_t after = start + len;
        if (in_attribute && after < s.size() && (is_ascii_alnum(s[after]) || s[after] == '=')) return std::string_view::npos;
        out.append(*text);
        return after;
    }
    return std::string_view::npos;
}

std::string decode_references(std::string_view s, bool in_attribute) {
    std::size_t amp = find_byte(s, 0, '&');
    if (amp == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (amp != std::string_view::npos) {
        out.append(s.substr(pos, amp - pos));
        const std::size_t next = decode_reference(s, amp, in_attribute, out);
        if (next != std::string_view::npos) {
            pos = next;
        } else {
            out.push_back('&');
            pos = amp + 1;
        }
        amp = find_byte(s, pos, '&');
    }
    out.append(s.substr(pos));
    return out;
}

std::string decode_attribute_entities(std::string_view s) { return decode_references(s, true); }

bool is_word_char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
    const char32_t c = decode_utf8(s, pos);
    return is_alphabetic(c) || is_numeric(c);
}

// Removes every block from "<name" (in any case, ending the word) up to the first
// "</name>" after it (white space allowed before the ">"), leftmost first. The next
// closing tag is remembered, so no stretch of the text is searched twice.
std::string remove_blocks(std::string_view s, std::string_view name) {
    std::string out;
    out.reserve(s.size());
    bool searched = false;
    std::size_t close_from = 0, close_at = std::string_view::npos, close_end = 0;
    auto next_close = [&](std::size_t from) -> std::size_t {
        if (searched && close_from <= from && (close_at == std::string_view::npos || close_at >= from)) return close_at;
        searched = true;
        close_from = from;
        close_at = std::string_view::npos;
        for (std::size_t j = find_byte(s, from, '<'); j != std::string_view::npos; j = find_byte(s, j + 1, '<')) {
            if (j + 1 >= s.size() || s[j + 1] != '/' || !iequals_ascii_at(s, j + 2, name)) continue;
            const std::size_t k = skip_white_space(s, j + 2 + name.size());
            if (k < s.size() && s[k] == '>') {
                close_at = j;
                close_end = k + 1;
                break;
            }
        }
        return close_at;
    };
    std::size_t copied = 0, pos = 0;
    for (std::size_t i = find_byte(s, 0, '<'); i != std::string_view::npos; i = find_byte(s, pos, '<')) {
        pos = i + 1;
        if (!iequals_ascii_at(s, i + 1, name) || is_word_char_at(s, i + 1 + name.size())) continue;
        if (next_close(i + 1 + name.size()) == std::string_view::npos) break;
        out.append(s.substr(copied, i - copied));
        copied = pos = close_end;
    }
    out.append(s.substr(copied));
    return out;
}

// Removes every "<" ... ">" run; a "<" without a ">" after it stays, with all that follows.
std::string remove_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t lt = find_byte(s, 0, '<'); lt != std::string_view::npos; lt = find_byte(s, pos, '<')) {
        const std::size_t gt = find_byte(s, lt + 1, '>');
        if (gt == std::string_view::npos) break;
        out.append(s.substr(pos, lt - pos));
        pos = gt + 1;
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace

std::optional<std::string_view> MarkupToken::attribute(std::string_view n) const {
    for (const auto& a : attributes)
        if (a.name == n) return std::string_view(a.value);
    return std::nullopt;
}

std::string markup_local_name(std::string_view written) {
    std::size_t colon = written.rfind(':');
    if (colon != std::string_view::npos) written.remove_prefix(colon + 1);
    return ascii_lower(written);
}

namespace {

// Whether the "<" at lt begins markup: a comment, declaration, processing instruction, end
// tag, or a start tag (a name right after the "<"). Any other "<" is text.
bool begins_markup(std::string_view s, std::size_t lt) {
    if (lt + 1 >= s.size()) return false;
    const char c = s[lt + 1];
    if (c == '!' || c == '?' || c == '/') return true;
    std::size_t p = lt + 1;
    return is_name_start(decode_utf8(s, p));
}

// Cuts the token that starts at pos (skipping comments, declarations and processing
// instructions, which give none) into out; returns the position after it, or npos when the
// rest of the text holds no token.
std::size_t next_token(std::string_view s, std::size_t pos, MarkupToken& out) {
    while (pos < s.size()) {
        if (s[pos] != '<' || !begins_markup(s, pos)) {
            // Text up to the next "<" that begins markup: stray "<" characters belong to it,
            // so a run of them and the text around them is one token.
            std::size_t end = pos + 1;
            for (;;) {
                end = find_byte(s, end, '<');
                if (end == std::string_view::npos) {
                    end = s.size();
                    break;
                }
                if (begins_markup(s, end)) break;
                ++end;
            }
            out = MarkupToken{};
            out.text = decode_entities(s.substr(pos, end - pos));
            return end;
        }
        if (starts_with_at(s, pos, "<!--")) {
            pos = after(s, pos, "-->");
            continue;
        }
        if (starts_with_at(s, pos, "<![CDATA[")) {
            std::size_t close = s.find("]]>", pos);
            std::size_t end = close == std::string_view::npos ? s.size() : close;
            out = MarkupToken{};
            out.text = std::string(s.substr(pos + 9, end - (pos + 9)));
            return close == std::string_view::npos ? s.size() : close + 3;
        }
        if (starts_with_at(s, pos, "<?")) {
            pos = after(s, pos, "?>");
            continue;
        }
        if (starts_with_at(s, pos, "<!")) {
            pos = after(s, pos, ">");
            continue;
        }
        if (starts_with_at(s, pos, "</")) {
            std::size_t gt = find_byte(s, pos + 2, '>');
            std::size_t end = gt == std::string_view::npos ? s.size() : gt;
            out = MarkupToken{};
            out.kind = MarkupToken::Kind::EndTag;
            out.name = markup_local_name(trim_ws(s.substr(pos + 2, end - (pos + 2))));
            return gt == std::string_view::npos ? s.size() : gt + 1;
        }
        // A start tag: a name begins right after the "<" (begins_markup above).
        std::size_t gt = start_tag_end(s, pos);
        std::size_t end = gt == std::string_view::npos ? s.size() : gt;
        std::string_view content = s.substr(pos + 1, end - (pos + 1));
        content = trim_ws_end(content);
        out = MarkupToken{};
        out.kind = MarkupToken::Kind::StartTag;
        out.self_closing = !content.empty() && content.back() == '/';
        while (!content.empty() && content.back() == '/') content.remove_suffix(1);
        std::size_t name_end = 0;
        while (name_end < content.size()) {
            std::size_t next = name_end;
            if (is_white_space(decode_utf8(content, next))) break;
            name_end = next;
        }
        out.name = markup_local_name(content.substr(0, name_end));
        std::string_view rest = content.substr(name_end);
        if (!rest.empty()) parse_attributes(rest, out.attributes, decode_attribute_entities);
        return gt == std::string_view::npos ? s.size() : gt + 1;
    }
    return std::string_view::npos;
}

// Tokenizes s; false when it holds more than max_tokens tokens (out then holds the first ones).
bool tokenize(std::string_view s, std::size_t max_tokens, std::vector<MarkupToken>& out) {
    MarkupTokenStream stream(s);
    MarkupToken t;
    while (stream.next(t)) {
        if (out.size() >= max_tokens) return false;
        out.push_back(std::move(t));
    }
    return true;
}

}  // namespace

MarkupTokenStream::MarkupTokenStream(std::string_view text, std::size_t length) : text_(text) {
    if (length < text.size()) {
        // Back off over continuation bytes so that no character is split.
        std::size_t cut = length;
        while (cut > 0 && length - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = length;
        text_ = text.substr(0, cut);
    }
}

bool MarkupTokenStream::next(MarkupToken& out) {
    if (pos_ >= text_.size()) return false;
    const std::size_t end = next_token(text_, pos_, out);
    if (end == std::string_view::npos) {
        pos_ = text_.size();
        return false;
    }
    pos_ = end;
    return true;
}

std::vector<MarkupToken> next_markup_token(std::string_view s) {
    std::vector<MarkupToken> out;
    tokenize(s, std::numeric_limits<std::size_t>::max(), out);
    return out;
}

std::optional<std::vector<MarkupToken>> markup_tokens_within(std::string_view s, std::size_t max_tokens) {
    std::vector<MarkupToken> out;
    if (!tokenize(s, max_tokens, out)) return std::nullopt;
    return out;
}

std::string too_complex_error(std::string_view path) {
    static_assert(k_markup_token_limit == 2'000'000, "the text names the limit");
    return "document too complex: " + std::string(path) + " (over 2 million tags and texts)";
}

std::optional<std::string_view> find_named_reference(std::string_view name) {
    const NamedReference* begin = k_named_references;
    const NamedReference* end = k_named_references + k_named_reference_count;
    const NamedReference* it =
        std::lower_bound(begin, end, name, [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (it == end || it->name != name) return std::nullopt;
    return it->text;
}

std::string decode_entities(std::string_view s) { return decode_references(s, false); }

std::string escape_html(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    std::string t = remove_blocks(html, "head");
    t = remove_blocks(t, "script");
    t = remove_blocks(t, "style");
    return decode_entities(remove_tags(t));
}

std::string html_block_text(std::string_view html) {
    static const Regex block_end(R"((?i)</(p|div|h[1-6]|li|blockquote|tr)\s*>|<br\s*/?>)");
    return html_to_text(block_end.replace_all(html, "$0\n"));
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = decode_utf8(s, pos);
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        if (c == k_replacement_char && !(pos - start == 3)) append_utf8(out, c);
        else out.append(s.substr(start, pos - start));
    }
    return out;
}

}  // namespace orvel::util
