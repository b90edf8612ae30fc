// The Korean normaliser: nineteen passes in a fixed order, each over the whole output of the
// one before. Several passes leave digits beside their counter (3시, 2024년, 5,000원) for the
// number scan, which reads them with the counter in view.
#include <array>
#include <optional>

#include "speech/normalize.h"
#include "speech/passes.h"
#include "speech/numbers_en.h"
#include "speech/numbers_ko.h"
#include "util/regex.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

using util::Regex;
using util::RegexMatch;

std::string replace(std::string_view text, const Regex& re, std::string_view with) { return re.replace_all(text, with); }

std::uint64_t parse_or(std::string_view t, std::uint64_t fallback) { return parse_grouped_integer(t).value_or(fallback); }

// Whether the last character is a Hangul syllable with a final consonant.
bool ends_with_final_consonant(std::string_view s) {
    if (s.empty()) return false;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last character.
    std::size_t p = s.size() - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    std::size_t q = p;
    const char32_t c = util::decode_utf8(s, q);
    // Unicode lays Hangul syllables out in blocks of 28, one for each initial and vowel, and the
    // first of a block has no final consonant. 일 (U+C77C) leaves remainder 8, 이 (U+C774) leaves 0.
    return c >= 0xAC00 && c <= 0xD7A3 && (c - 0xAC00) % 28 != 0;
}

// Dollars are spelled out here, because two-digit cents are a number of their own: $3.50 is 3 달러
// and 50 센트, while $3.00 drops the cents. For the other signs the word moves behind the digits,
// ₩5,000 to 5,000원, and the number scan reads them.
std::string money(const RegexMatch& m) {
    const std::string_view sign = group(m, 1), amount = group(m, 2);
    if (sign == "$") {
        const auto dot = amount.find('.');
        if (dot != std::string_view::npos && amount.size() - dot - 1 == 2 && amount.substr(dot + 1) != "00")
            return korean_sino_decimal(amount.substr(0, dot)) + " 달러 " +
                   korean_sino_number(parse_or(amount.substr(dot + 1), 0)) + " 센트";
        // Without a point, dot is npos and substr gives the whole amount.
        return korean_sino_decimal(amount.substr(0, dot)) + " 달러";
    }
    const std::string_view word = sign == "₩" ? "원" : sign == "€" ? "유로" : sign == "£" ? "파운드" : "엔";
    return std::string(amount) + std::string(word);
}

// The match is exact, upper and lower case included. A new unit belongs in both this table and the
// measurement pattern; one found only in the pattern would keep its written form.
std::string_view unit_word(std::string_view u) {
    static constexpr std::pair<std::string_view, std::string_view> k_units[] = {
        {"%", "퍼센트"},      {"km", "킬로미터"},  {"㎞", "킬로미터"},   {"cm", "센티미터"},   {"㎝", "센티미터"},
        {"mm", "밀리미터"},   {"㎜", "밀리미터"},  {"m", "미터"},        {"km²", "제곱킬로미터"}, {"m²", "제곱미터"},
        {"㎡", "제곱미터"},   {"kg", "킬로그램"},  {"㎏", "킬로그램"},   {"mg", "밀리그램"},   {"g", "그램"},
        {"ml", "밀리리터"},   {"mL", "밀리리터"},  {"㎖", "밀리리터"},   {"L", "리터"},        {"l", "리터"},
        {"GB", "기가바이트"}, {"MB", "메가바이트"}, {"KB", "킬로바이트"}, {"TB", "테라바이트"}, {"Hz", "헤르츠"},
        {"kHz", "킬로헤르츠"}};
    for (auto [from, to] : k_units)
        if (u == from) return to;
    return u;
}

// Group 3 is the character after the unit, which the pattern takes to make sure that the unit is
// not the start of a longer Latin word ("3 men"), so each branch has to put it back. Speeds and
// Fahrenheit put a word before the number: 5 km/h becomes 시속 오 킬로미터.
std::string measurement(const RegexMatch& m) {
    const std::string n = korean_sino_decimal(group(m, 1));
    const std::string_view unit = group(m, 2), after = group(m, 3);
    if (unit == "km/h" || unit == "㎞/h") return "시속 " + n + " 킬로미터" + std::string(after);
    if (unit == "°F") return "화씨 " + n + " 도" + std::string(after);
    return n + " " + std::string(unit_word(unit)) + std::string(after);
}

// Only the digits next to the sign are matched, and they stay digits, so 12+3 becomes "12 더하기 3"
// and the number scan reads 12 whole. For "=" the reading of the digit before it picks the
// particle: 은 after a final consonant (3, 삼), 는 after a vowel (2, 이).
std::string arithmetic(const RegexMatch& m) {
    const std::string_view a = group(m, 1), op = group(m, 2), b = group(m, 3);
    if (op == "=") {
        const std::string r = korean_sino_decimal(a);
        return std::string(a) + (ends_with_final_consonant(r) ? "은" : "는") + " " + std::string(b);
    }
    const std::string_view word = op == "+" ? " 더하기 " : op == "×" ? " 곱하기 " : " 나누기 ";
    return std::string(a) + std::string(word) + std::string(b);
}

// Group 4 is the whole Hangul word after the numbers, particles included. The first number gets
// just the counter and the second the full word: 3~5개를 is read as 3 개에서 5 개를, with both numbers in
// the form that 개 takes. Numbers that do not parse leave the text unchanged.
std::string range(const RegexMatch& m) {
    const auto a = parse_grouped_integer(group(m, 1)), b = parse_grouped_integer(group(m, 2));
    if (!a || !b) return std::string(m.str());
    const std::string_view w = group(m, 4);
    auto counted = [&](std::string_view c) {
        return korean_number_with_counter(*a, c, false) + " " + std::string(c) + "에서 " +
               korean_number_with_counter(*b, c, false) + " " + std::string(w);
    };
    // As in the number scan, a longer Sino-Korean counter wins: 3~5개월 are months, not things.
    const std::string_view native = native_counters().longest_at_start(w);
    const std::string_view sino = sino_counters().longest_at_start(w);
    if (!native.empty() && sino.size() <= native.size()) {
        // Neighbouring numbers from 1~2 up to 8~9 with a native counter are an estimate and get
        // one joint word, as in 3~4개.
        if (*a >= 1 && *a <= 8 && *b == *a + 1) return std::string(approximate_pair(*a)) + " " + std::string(w);
        return counted(native);
    }
    if (!sino.empty()) return counted(sino);
    return korean_sino_number(*a) + "에서 " + korean_sino_number(*b) + std::string(group(m, 3)) + std::string(w);
}

// Spells out short words in capitals. A word with a small letter, or of eight characters and more,
// stays as it is, and the listed acronyms have a fixed reading. Otherwise each character is named:
// MP3 becomes 엠피스리.
std::string latin_word(const RegexMatch& m) {
    const std::string_view t = m.str();
    bool lower = false;
    for (char c : t) lower |= c >= 'a' && c <= 'z';
    if (lower || t.size() >= 8) return std::string(t);
    static constexpr std::pair<std::string_view, std::string_view> k_acronyms[] = {
        {"OK", "오케이"}, {"ID", "아이디"}, {"PIN", "핀"},       {"LED", "엘이디"},     {"NASA", "나사"},
        {"NATO", "나토"}, {"OPEC", "오펙"}, {"FIFA", "피파"},    {"COVID", "코비드"},   {"ASEAN", "아세안"},
        {"UNESCO", "유네스코"}, {"UNICEF", "유니세프"}};
    for (auto [key, word] : k_acronyms)
        if (t == key) return std::string(word);
    static constexpr std::array<std::string_view, 26> k_letters = {
        "에이", "비", "씨", "디", "이", "에프", "지", "에이치", "아이", "제이", "케이", "엘", "엠",
        "엔", "오", "피", "큐", "알", "에스", "티", "유", "브이", "더블유", "엑스", "와이", "제트"};
    static constexpr std::array<std::string_view, 10> k_digits = {"제로", "원", "투", "스리", "포",
                                                                  "파이브", "식스", "세븐", "에잇", "나인"};
    std::string out;
    // The pattern admits only ASCII letters and digits, and small letters have returned above, so
    // both indexes stay within their tables.
    for (char c : t) out += c >= '0' && c <= '9' ? k_digits[c - '0'] : k_letters[c - 'A'];
    return out;
}

std::string aside(const RegexMatch& m) {
    const std::string_view inner = group(m, 1);
    if (util::trim_ws(inner).empty()) return " ";
    return ", " + std::string(inner) + ", ";
}

struct KoreanPatterns {
    // This and the next pattern find a gloss that repeats the Korean word before it in Chinese
    // characters or Latin letters, as in 한국(韓國) or 서울(Seoul). The replacement keeps only the
    // syllable in group 1.
    Regex hanja{R"(([가-힣])\s?[(（]([\p{Han}\s·,]+)[)）])"};
    Regex latin_gloss{R"(([가-힣])\s?[(（]([A-Za-z][A-Za-z0-9 .'\-]*)[)）])"};
    // "(^|[^\d])" at the front of a pattern that ends in a digit says what a look-behind says:
    // the character it takes can never end the previous match. The look-behind lets the
    // engine jump to the first possible digit instead of trying every position; group 1
    // stays (empty) so that the replacements read the same groups.
    Regex phone{R"(()(?<!\d)(0\d{1,2})[-.\s](\d{3,4})[-.\s](\d{4}))"};
    Regex date{R"((^|[^\d])(\d{4})\s?[.\-/]\s?(\d{1,2})\s?[.\-/]\s?(\d{1,2})\.?)"};
    Regex clock{R"(()(?<!\d)(\d{1,2}):(\d{2})(?::(\d{2}))?)"};
    Regex money{R"(([₩$€£¥])\s?(\d[\d,]*(?:\.\d+)?))"};
    Regex temperature{R"((-|−|영하\s?)?(\d+(?:\.\d+)?)\s?(?:°C|℃|도C))"};
    // Where one unit begins another, the longer one must come first: with km ahead of km/h, "5
    // km/h" would match as km, since "/" is accepted as the character after a unit.
    Regex measurement{
        R"((\d[\d,]*(?:\.\d+)?)\s?(km/h|㎞/h|km²|m²|㎡|km|㎞|cm|㎝|mm|㎜|kg|㎏|mg|ml|mL|㎖|GB|MB|KB|TB|Hz|kHz|°F|%|m|g|L|l)([^A-Za-z]|$))"};
    Regex arithmetic{R"((\d)\s?([+×÷=])\s?(\d))"};
    Regex range{R"((\d[\d,]*)\s?[~〜∼\-–]\s?(\d[\d,]*)(\s?)([가-힣]*))"};
    Regex fraction{R"(()(?<![\d/])(\d{1,3})/(\d{1,3}))"};
    Regex ordinal{R"((\d{1,2})째)"};
    Regex roman{R"([Ⅰ-Ⅻ])"};
    Regex latin{R"([A-Za-z][A-Za-z0-9]*)"};
    Regex middle_dot{R"(([^\d\s])\s?[·ㆍ]\s?([^\d\s]))"};
    Regex parentheses{R"(\s*[(（]\s*([^()（）]*?)\s*[)）]\s*)"};
};

const KoreanPatterns& patterns() {
    static const KoreanPatterns p;
    return p;
}

}  // namespace

// Passes that give a sign a special meaning run before those that read it generally. Phone numbers
// and dates go before ranges, which would take their hyphens, and dates before fractions, which
// would take their slashes. Units go before the Latin pass, which would spell GB letter by letter.
// The holds_any checks only save the cost of a regex; each must list every sign its pattern can
// need, or the pass is silently skipped.
std::string normalize_korean(std::string_view text) {
    const auto& p = patterns();
    std::string t(text);
    const bool parentheses = holds_any(t, {"(", "（"});
    if (parentheses) {
        t = replace(t, p.hanja, "$1");
        t = replace(t, p.latin_gloss, "$1");
    }
    t = rewrite(t, p.phone, [](const RegexMatch& m) {
        return std::string(group(m, 1)) + korean_phone_digits(group(m, 2)) + " " + korean_phone_digits(group(m, 3)) + " " +
               korean_phone_digits(group(m, 4));
    });
    t = replace(t, p.date, "${1}${2}년 ${3}월 ${4}일");
    if (holds_any(t, {":"})) t = rewrite(t, p.clock, [](const RegexMatch& m) {
        // Going through integers drops leading zeros, and zero minutes or seconds are left out:
        // 09:05 becomes "9시 5분" and 09:00 "9시".
        const std::uint64_t h = parse_or(group(m, 2), 0), min = parse_or(group(m, 3), 0);
        std::string out = std::string(group(m, 1)) + std::to_string(h) + "시";
        if (min != 0) out += " " + std::to_string(min) + "분";
        if (auto s = m.group(4)) {
            if (auto sec = parse_grouped_integer(*s); sec && *sec != 0) out += " " + std::to_string(*sec) + "초";
        }
        return out;
    });
    if (holds_any(t, {"₩", "$", "€", "£", "¥"})) t = rewrite(t, p.money, money);
    if (holds_any(t, {"°C", "℃", "도C"})) t = rewrite(t, p.temperature, [](const RegexMatch& m) {
        // A minus sign and a written 영하 both end up as one 영하: -5℃ becomes 영하 오 도.
        return std::string(group(m, 1).empty() ? "" : "영하 ") + korean_sino_decimal(group(m, 2)) + " 도";
    });
    t = rewrite(t, p.measurement, measurement);
    if (holds_any(t, {"+", "×", "÷", "="})) {
        // A match uses up the digit on its right, so a chain needs more rounds: 1+2=3 first
        // becomes "1 더하기 2=3", and the next round finds 2=3. The loop ends once a round changes
        // nothing, after six at the latest.
        for (int round = 0; round < 6; ++round) {
            std::string next = rewrite(t, p.arithmetic, arithmetic);
            const bool same = next == t;
            t = std::move(next);
            if (same) break;
        }
    }
    if (holds_any(t, {"~", "〜", "∼", "-", "–"})) t = rewrite(t, p.range, range);
    if (holds_any(t, {"/"})) t = rewrite(t, p.fraction, [](const RegexMatch& m) {
        // Korean names the denominator first: 3/4 becomes 사분의 삼. A zero denominator leaves the
        // text as it was.
        const std::uint64_t d = parse_or(group(m, 3), 1), n = parse_or(group(m, 2), 0);
        if (d == 0) return std::string(m.str());
        return std::string(group(m, 1)) + korean_sino_number(d) + "분의 " + korean_sino_number(n);
    });
    if (holds_any(t, {"째"})) t = rewrite(t, p.ordinal, [](const RegexMatch& m) {
        const std::uint64_t n = parse_or(group(m, 1), 0);
        // The first has a word of its own, 첫째; the others use the native number.
        return n == 1 ? std::string("첫째") : korean_native_number(n, false) + "째";
    });
    // Ⅰ to Ⅻ are U+2160 to U+216B, all beginning with these two bytes.
    if (holds_any(t, {"\xE2\x85"})) t = rewrite(t, p.roman, [](const RegexMatch& m) {
        std::size_t pos = 0;
        const char32_t c = util::decode_utf8(m.str(), pos);
        // 0x215F is one below Ⅰ, so Ⅳ (U+2163) gives 4.
        return korean_sino_number(c - 0x215F);
    });
    t = korean_number_scan(t);
    t = rewrite(t, p.latin, latin_word);
    // A plus sign still here did not stand between two digits, or the arithmetic pass would have
    // read it.
    t = replace_ascii_chars(t, {{'&', " 앤드 "}, {'+', " 플러스 "}, {'@', " 앳 "}});
    if (holds_any(t, {"·", "ㆍ"})) t = replace(t, p.middle_dot, "$1 $2");
    t = replace_chars(t, U'/', U'|', " ");
    // Checked afresh, since dropping the glosses may have removed the last parentheses; those that
    // remain become asides set off by commas.
    return holds_any(t, {"(", "（"}) ? rewrite(t, p.parentheses, aside) : t;
}

}  // namespace orvel::speech
