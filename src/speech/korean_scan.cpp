// The number scan of the Korean normaliser: one pass that reads every number still written
// in ASCII digits, looking at the word that follows it.
#include <vector>

#include "speech/numbers_en.h"
#include "speech/numbers_ko.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_minus(char32_t c) { return c == U'-' || c == U'\u2212'; }

// Up to eight characters from k, as UTF-8.
std::string following_text(const std::vector<char32_t>& x, std::size_t k) {
    std::string w;
    for (std::size_t j = k; j < x.size() && j < k + 8; ++j) util::append_utf8(w, x[j]);
    return w;
}

bool output_ends_with_je(const std::string& out) {
    const std::string_view t = util::trim_ws_end(out);
    return t.ends_with("제");
}

}  // namespace

std::string korean_number_scan(std::string_view text) {
    std::vector<char32_t> x;
    x.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) x.push_back(util::decode_utf8(text, p));
    const std::size_t n = x.size();
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = x[i];
        const bool minus = is_minus(c) && i + 1 < n && is_ascii_digit(x[i + 1]) && (i == 0 || !util::is_alphanumeric(x[i - 1]));
        if (!(is_ascii_digit(c) || minus) || (i > 0 && is_ascii_letter(x[i - 1]))) {
            util::append_utf8(out, c);
            ++i;
            continue;
        }
        const std::size_t s = minus ? i + 1 : i;
        std::size_t e = s;
        std::string t;
        while (e < n) {
            if (is_ascii_digit(x[e])) {
                t += static_cast<char>(x[e++]);
            } else if (x[e] == ',' && e + 1 < n && is_ascii_digit(x[e + 1])) {
                t += ',';
                ++e;
            } else if (x[e] == '.' && e + 1 < n && is_ascii_digit(x[e + 1])) {
                t += '.';
                ++e;
                while (e < n && is_ascii_digit(x[e])) t += static_cast<char>(x[e++]);
                break;
            } else {
                break;
            }
        }
        const bool has_point = t.find('.') != std::string::npos;
        const auto v = has_point ? std::nullopt : parse_grouped_integer(t);
        const bool je = output_ends_with_je(out);
        const bool space = e < n && x[e] == U' ';
        const std::size_t k = space ? e + 1 : e;
        const std::string w = following_text(x, k);
        std::string reading = minus ? "마이너스 " : "";

        if (!v) {
            reading += korean_sino_decimal(t);
            out += reading;
            i = e;
            continue;
        }
        if (!space) {
            static constexpr std::string_view k_big_units[] = {"천", "백", "만", "억", "조"};
            std::string_view unit;
            for (auto u : k_big_units)
                if (std::string_view(w).starts_with(u)) {
                    unit = u;
                    break;
                }
            if (!unit.empty()) {
                if (!(*v == 1 && (unit == "천" || unit == "백" || unit == "만"))) reading += korean_sino_number(*v);
                reading += unit;
                out += reading;
                i = k + 1;
                continue;
            }
        }
        const std::string_view wv = w;
        const std::string_view nat = longest_counter(native_counters(), wv);
        const std::string_view sino = longest_counter(sino_counters(), wv);
        const bool native_ok = !nat.empty() && (sino.empty() || sino.size() <= nat.size()) &&
                               !(nat == "시" && wv.starts_with("시작")) && !(nat == "대" && wv.starts_with("대로"));
        if (native_ok) {
            reading += korean_number_with_counter(*v, nat, je);
            reading += ' ';
            i = k;
        } else if (!sino.empty()) {
            reading += korean_number_with_counter(*v, sino, je);
            if (!(sino == "월" && (*v == 6 || *v == 10 || !space))) reading += ' ';
            i = k;
        } else {
            reading += korean_sino_decimal(t);
            i = e;
        }
        out += reading;
    }
    return out;
}

}  // namespace orvel::speech
