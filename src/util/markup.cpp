#include "util/markup.h"

#include <cstring>

#include "util/regex.h"
#include "util/tag_scan.h"
#include "util/unicode.h"

namespace orvel::util {

namespace {

const Regex& attribute_pattern() {
    static const Regex re(R"re(([A-Za-z_:][\w:.\-]*)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    return re;
}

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
std::size_t start_tag_end(std::string_view s, std::size_t lt) {
    std::size_t pos = lt + 1;
    while (pos < s.size()) {
        std::size_t gt = find_byte(s, pos, '>');
        std::size_t stop = gt == std::string_view::npos ? s.size() : gt;
        std::size_t quote = s.substr(0, stop).find_first_of("\"'", pos);
        if (quote == std::string_view::npos) return gt;
        std::size_t close = find_byte(s, quote + 1, s[quote]);
        if (close == std::string_view::npos) return std::string_view::npos;
        pos = close + 1;
    }
    return std::string_view::npos;
}

void emit_text(std::vector<MarkupToken>& out, std::string text) {
    MarkupToken t;
    t.kind = MarkupToken::Kind::Text;
    t.text = std::move(text);
    out.push_back(std::move(t));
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

// The replacement of a reference body, or nothing when it is no valid reference.
bool append_reference(std::string_view body, std::string& out) {
    if (body == "lt") out.push_back('<');
    else if (body == "gt") out.push_back('>');
    else if (body == "amp") out.push_back('&');
    else if (body == "quot") out.push_back('"');
    else if (body == "apos") out.push_back('\'');
    else if (body == "nbsp") out.append("\xC2\xA0");
    else if (body.size() >= 2 && body[0] == '#') {
        std::optional<char32_t> c;
        if (body[1] == 'x' || body[1] == 'X') c = parse_reference_number(body.substr(2), 16);
        else c = parse_reference_number(body.substr(1), 10);
        if (!c) return false;
        append_utf8(out, *c);
    } else {
        return false;
    }
    return true;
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

std::vector<MarkupToken> next_markup_token(std::string_view s) {
    std::vector<MarkupToken> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (s[pos] != '<') {
            std::size_t lt = find_byte(s, pos, '<');
            if (lt == std::string_view::npos) lt = s.size();
            emit_text(out, decode_entities(s.substr(pos, lt - pos)));
            pos = lt;
            continue;
        }
        if (starts_with_at(s, pos, "<!--")) {
            pos = after(s, pos, "-->");
            continue;
        }
        if (starts_with_at(s, pos, "<![CDATA[")) {
            std::size_t close = s.find("]]>", pos);
            std::size_t end = close == std::string_view::npos ? s.size() : close;
            emit_text(out, std::string(s.substr(pos + 9, end - (pos + 9))));
            pos = close == std::string_view::npos ? s.size() : close + 3;
            continue;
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
            MarkupToken t;
            t.kind = MarkupToken::Kind::EndTag;
            t.name = markup_local_name(trim_ws(s.substr(pos + 2, end - (pos + 2))));
            out.push_back(std::move(t));
            pos = gt == std::string_view::npos ? s.size() : gt + 1;
            continue;
        }
        // A start tag only when a name begins right after the "<"; otherwise the "<" is text.
        // (Checking this first keeps stray "<" characters from scanning ahead for a ">".)
        bool tag = false;
        if (pos + 1 < s.size()) {
            std::size_t p = pos + 1;
            tag = is_name_start(decode_utf8(s, p));
        }
        if (!tag) {
            emit_text(out, "<");
            ++pos;
            continue;
        }
        std::size_t gt = start_tag_end(s, pos);
        std::size_t end = gt == std::string_view::npos ? s.size() : gt;
        std::string_view content = s.substr(pos + 1, end - (pos + 1));
        content = trim_ws_end(content);
        MarkupToken t;
        t.kind = MarkupToken::Kind::StartTag;
        t.self_closing = !content.empty() && content.back() == '/';
        while (!content.empty() && content.back() == '/') content.remove_suffix(1);
        std::size_t name_end = 0;
        while (name_end < content.size()) {
            std::size_t next = name_end;
            if (is_white_space(decode_utf8(content, next))) break;
            name_end = next;
        }
        t.name = markup_local_name(content.substr(0, name_end));
        std::string_view rest = content.substr(name_end);
        if (!rest.empty()) {
            attribute_pattern().for_each_match(rest, [&](const RegexMatch& m) {
                MarkupAttribute a;
                a.name = markup_local_name(*m.group(1));
                auto v = m.group(2);
                if (!v) v = m.group(3);
                a.value = decode_entities(v.value_or(std::string_view()));
                t.attributes.push_back(std::move(a));
                return true;
            });
        }
        out.push_back(std::move(t));
        pos = gt == std::string_view::npos ? s.size() : gt + 1;
    }
    return out;
}

std::string decode_entities(std::string_view s) {
    std::size_t amp = find_byte(s, 0, '&');
    if (amp == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (amp != std::string_view::npos) {
        out.append(s.substr(pos, amp - pos));
        std::size_t window = std::min<std::size_t>(11, s.size() - amp - 1);
        std::size_t semi = s.substr(amp + 1, window).find(';');
        if (semi != std::string_view::npos && append_reference(s.substr(amp + 1, semi), out)) {
            pos = amp + 1 + semi + 1;
        } else {
            out.push_back('&');
            pos = amp + 1;
        }
        amp = find_byte(s, pos, '&');
    }
    out.append(s.substr(pos));
    return out;
}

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
    // Block removals go start by start (util/tag_scan.h): unclosed openings cost one pass in all.
    static const TagPattern head("(?i)<head\\b", R"((?is)<head\b.*?</head\s*>)", TagMiss::none_later);
    static const TagPattern script("(?i)<script\\b", R"((?is)<script\b.*?</script\s*>)", TagMiss::none_later);
    static const TagPattern style("(?i)<style\\b", R"((?is)<style\b.*?</style\s*>)", TagMiss::none_later);
    std::string t = remove_tag_matches(head, html);
    t = remove_tag_matches(script, t);
    t = remove_tag_matches(style, t);
    // Every "<" up to the next ">" goes; from a "<" with no ">" after it, the rest stays.
    std::string text;
    text.reserve(t.size());
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t lt = t.find('<', pos);
        std::size_t gt = lt == std::string::npos ? std::string::npos : t.find('>', lt);
        if (gt == std::string::npos) break;
        text.append(t, pos, lt - pos);
        pos = gt + 1;
    }
    text.append(t, pos);
    return decode_entities(text);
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
