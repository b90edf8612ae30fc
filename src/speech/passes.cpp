#include "speech/passes.h"

#include "util/unicode.h"

namespace orvel::speech {

std::string replace_chars(std::string_view text, char32_t a, char32_t b, std::string_view with) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        const char32_t c = util::decode_utf8(text, p);
        if (c == a || c == b) out += with;
        else out.append(text.substr(at, p - at));
    }
    return out;
}

}  // namespace orvel::speech
