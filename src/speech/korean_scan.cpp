// The number scan of the Korean normaliser: one pass that reads every number still written
// in ASCII digits, looking at the word that follows it.

#include "speech/numbers_en.h"
#include "speech/numbers_ko.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_minus(char32_t c) { return c == U'-' || c == U'\u2212'; }

// Up to eight characters from byte offset k.
std::string_view following_text(std::string_view text, std::size_t k) {
    std::size_t end = k;
    for (int n = 0; n < 8 && end < text.size(); ++n) util::decode_utf8(text, end);
    return text.substr(k, end - k);
}

bool output_ends_with_je(const std::string& out) { return util::trim_ws_end(out).ends_with("제"); }

}  // namespace

// The text is walked once by byte offsets; digits, signs and the separators a number takes
// are ASCII (or U+2212), so a number's extent is found byte by byte. The input is valid UTF-8
// (speech preparation makes it so), and characters outside numbers are copied as they are.
std::string korean_number_scan(std::string_view text) {
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n + 16);
    std::size_t pos = 0;
    char32_t prev = 0;
    bool at_start = true;
    // A number can only start at an ASCII digit, "-" or U+2212 (E2 88 92): runs without one are
    // copied whole.
    auto may_start = [&](std::size_t i) {
        const auto b = static_cast<unsigned char>(text[i]);
        return is_ascii_digit(b) || b == '-' ||
               (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x88 &&
                static_cast<unsigned char>(text[i + 2]) == 0x92);
    };
    while (pos < n) {
        if (!may_start(pos)) {
            std::size_t q = pos + 1;
            while (q < n && !may_start(q)) ++q;
            out.append(text.substr(pos, q - pos));
            std::size_t last = q - 1;
            while (last > pos && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
            prev = util::decode_utf8(text, last);
            at_start = false;
            pos = q;
            continue;
        }
        const std::size_t at = pos;
        const char32_t c = util::decode_utf8(text, pos);
        const bool minus = is_minus(c) && pos < n && is_ascii_digit(static_cast<unsigned char>(text[pos])) &&
                           (at_start || !util::is_alphanumeric(prev));
        if (!(is_ascii_digit(c) || minus) || (!at_start && is_ascii_letter(prev))) {
            out.append(text.substr(at, pos - at));
            prev = c;
            at_start = false;
            continue;
        }
        const std::size_t s = minus ? pos : at;
        std::size_t e = s;
        auto digit_at = [&](std::size_t i) { return i < n && is_ascii_digit(static_cast<unsigned char>(text[i])); };
        while (e < n) {
            if (digit_at(e)) {
                ++e;
            } else if ((text[e] == ',' || text[e] == '.') && digit_at(e + 1)) {
                const bool point = text[e] == '.';
                ++e;
                if (point) {
                    while (digit_at(e)) ++e;
                    break;
                }
            } else {
                break;
            }
        }
        const std::string_view t = text.substr(s, e - s);
        const bool has_point = t.find('.') != std::string_view::npos;
        const auto v = has_point ? std::nullopt : parse_grouped_integer(t);
        const bool je = output_ends_with_je(out);
        const bool space = e < n && text[e] == ' ';
        const std::size_t k = space ? e + 1 : e;
        const std::string_view w = following_text(text, k);
        if (minus) out += "마이너스 ";
        at_start = false;

        if (!v) {
            out += korean_sino_decimal(t);
            pos = e;
            prev = static_cast<unsigned char>(text[e - 1]);
            continue;
        }
        if (!space) {
            static constexpr std::string_view k_big_units[] = {"천", "백", "만", "억", "조"};
            std::string_view unit;
            for (auto u : k_big_units)
                if (w.starts_with(u)) {
                    unit = u;
                    break;
                }
            if (!unit.empty()) {
                if (!(*v == 1 && (unit == "천" || unit == "백" || unit == "만"))) out += korean_sino_number(*v);
                out += unit;
                pos = k + unit.size();
                prev = U'만';  // a Hangul syllable: alphanumeric, not a Latin letter
                continue;
            }
        }
        const std::string_view nat = native_counters().longest_at_start(w);
        const std::string_view sino = sino_counters().longest_at_start(w);
        const bool native_ok = !nat.empty() && (sino.empty() || sino.size() <= nat.size()) &&
                               !(nat == "시" && w.starts_with("시작")) && !(nat == "대" && w.starts_with("대로"));
        if (native_ok) {
            out += korean_number_with_counter(*v, nat, je);
            out += ' ';
        } else if (!sino.empty()) {
            out += korean_number_with_counter(*v, sino, je);
            if (!(sino == "월" && (*v == 6 || *v == 10 || !space))) out += ' ';
        } else {
            out += korean_sino_decimal(t);
            pos = e;
            prev = static_cast<unsigned char>(text[e - 1]);
            continue;
        }
        pos = k;
        prev = space ? U' ' : static_cast<unsigned char>(text[e - 1]);
    }
    return out;
}

}  // namespace orvel::speech
