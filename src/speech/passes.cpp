/*
 * Replaces single characters in UTF-8 text, either one or two code points with one text or a set
 * of ASCII characters each with its own. The ASCII scans go byte by byte, copy the run before each
 * hit in one piece and return a plain copy when nothing matches. Other code points need decoding.
 */
#include "speech/passes.h"

#include <array>

#include "util/unicode.h"

namespace orvel::speech {

std::string replace_chars(std::string_view text, char32_t a, char32_t b, std::string_view with) {
    // ASCII characters are found byte by byte: no byte of a longer UTF-8 sequence is ASCII.
    if (a < 0x80 && b < 0x80) {
        const char ca = static_cast<char>(a), cb = static_cast<char>(b);
        auto next = [&](std::size_t from) {
            while (from < text.size() && text[from] != ca && text[from] != cb) ++from;
            return from;
        };
        std::size_t at = next(0);
        if (at == text.size()) return std::string(text);
        std::string out;
        out.reserve(text.size() + with.size() * 4);
        std::size_t last = 0;
        for (; at < text.size(); at = next(last)) {
            out.append(text.substr(last, at - last));
            out.append(with);
            last = at + 1;
        }
        out.append(text.substr(last));
        return out;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        const char32_t c = util::decode_utf8(text, p);
        // Other characters are copied as their source bytes, not encoded again from c.
        if (c == a || c == b) out += with;
        else out.append(text.substr(at, p - at));
    }
    return out;
}

std::string replace_ascii_chars(std::string_view text, std::initializer_list<AsciiReplacement> replacements) {
    std::array<const std::string_view*, 128> to{};
    // A null slot means "not listed", so an empty replacement still counts and deletes its
    // character. Each from must be ASCII, as it indexes 128 slots; for a duplicate the later entry
    // wins.
    for (const auto& r : replacements) to[static_cast<unsigned char>(r.from)] = &r.to;
    auto listed = [&](char c) { return static_cast<unsigned char>(c) < 128 && to[static_cast<unsigned char>(c)]; };
    std::size_t at = 0;
    while (at < text.size() && !listed(text[at])) ++at;
    if (at == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t last = 0;
    while (at < text.size()) {
        out.append(text.substr(last, at - last));
        out.append(*to[static_cast<unsigned char>(text[at])]);
        last = ++at;
        while (at < text.size() && !listed(text[at])) ++at;
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace orvel::speech
