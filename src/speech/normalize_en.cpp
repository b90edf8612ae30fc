// The English normaliser: thirteen passes in a fixed order, each over the whole output of the
// one before.
#include <array>
#include <vector>

#include "speech/normalize.h"
#include "speech/passes.h"
#include "speech/numbers_en.h"
#include "util/regex.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

using util::Regex;
using util::RegexMatch;

// The 0 for other letters also stands for "no next numeral" in chapter_numeral.
int roman_value(char c) {
    switch (c) {
        case 'I': return 1;
        case 'V': return 5;
        case 'X': return 10;
        case 'L': return 50;
        default: return 0;
    }
}

bool is_regnal(std::string_view w) {
    return w == "Henry" || w == "Louis" || w == "George" || w == "Elizabeth" || w == "Edward";
}

// Adds the letters up, subtracting one that stands before a larger one: XIV is 10 - 1 + 5 = 14.
// The order of the letters is not checked. Monarchs get an ordinal and the rest a cardinal, so
// "Henry VIII" is read with "the" and the ordinal of 8, "Chapter IV" with the cardinal of 4.
std::string chapter_numeral(const RegexMatch& m) {
    const std::string_view word = group(m, 1), numeral = group(m, 2);
    long total = 0;
    for (std::size_t i = 0; i < numeral.size(); ++i) {
        const int v = roman_value(numeral[i]);
        if (v == 0) return std::string(m.str());
        const int next = i + 1 < numeral.size() ? roman_value(numeral[i + 1]) : 0;
        total += next > v ? -v : v;
    }
    if (total < 1) return std::string(m.str());
    const auto value = static_cast<std::uint64_t>(total);
    if (is_regnal(word)) return std::string(word) + " the " + english_ordinal(value);
    return std::string(word) + " " + english_cardinal(value);
}

std::string currency(const RegexMatch& m) {
    struct Names {
        std::string_view sign, unit, unit_one, sub, sub_one;
    };
    static constexpr Names k_names[] = {{"$", "dollars", "dollar", "cents", "cent"},
                                        {"£", "pounds", "pound", "pence", "pence"},
                                        {"€", "euros", "euro", "cents", "cent"}};
    // The pattern admits just the three signs of the table, so this starting value is always
    // replaced by the matching entry.
    const Names* names = &k_names[0];
    for (const auto& n : k_names)
        if (group(m, 1) == n.sign) names = &n;
    const std::uint64_t amount = parse_grouped_integer(group(m, 2)).value_or(0);
    std::string out = english_cardinal(amount) + " " + std::string(amount == 1 ? names->unit_one : names->unit);
    // The cents group is absent when the amount has no two-digit decimal part. Cents of 00 are
    // left unsaid: "$5.00" is read as "five dollars", "$1.01" as "one dollar and one cent".
    if (auto cents = m.group(3)) {
        const std::uint64_t c = parse_plain_integer(*cents).value_or(0);
        if (c != 0) out += " and " + english_cardinal(c) + " " + std::string(c == 1 ? names->sub_one : names->sub);
    }
    return out;
}

// The minutes decide the form: 9:00 gives "nine o'clock", 9:05 "nine oh five", 9:30 "nine thirty".
// With a meridiem the full hour drops "o'clock", and any spelling of it is reduced to its first
// letter, so "9:00 P.M." becomes "nine p m".
std::string clock(const RegexMatch& m) {
    const std::uint64_t h = parse_plain_integer(group(m, 1)).value_or(0);
    const std::uint64_t min = parse_plain_integer(group(m, 2)).value_or(0);
    std::string out = english_cardinal(h);
    const auto meridiem = m.group(3);
    if (min == 0) {
        if (!meridiem) out += " o'clock";
    } else if (min < 10) {
        out += " oh " + english_cardinal(min);
    } else {
        out += " " + english_cardinal(min);
    }
    if (meridiem) out += util::ascii_lower(*meridiem).starts_with('a') ? " a m" : " p m";
    return out;
}

// Reads the number as two pairs of digits: 1984 is 19 and 84, 1905 "nineteen oh five", 1900
// "nineteen hundred". The years 2000 to 2009 are read as plain cardinals instead. The pattern
// takes any bare number from 1100 to 2099, so "1500 people" becomes "fifteen hundred people".
std::string year(const RegexMatch& m) {
    const auto y = parse_plain_integer(group(m, 1));
    std::string out;
    if (!y) out = english_cardinal(0) + " hundred";
    else if (*y >= 2000 && *y <= 2009) out = english_cardinal(*y);
    else {
        const std::uint64_t hi = *y / 100, lo = *y % 100;
        if (lo == 0) out = english_cardinal(hi) + " hundred";
        else if (lo < 10) out = english_cardinal(hi) + " oh " + english_cardinal(lo);
        else out = english_cardinal(hi) + " " + english_cardinal(lo);
    }
    // A decade makes its last word plural: "1990s" goes from "nineteen ninety" to "nineteen
    // nineties", "1900s" to "nineteen hundreds".
    if (group(m, 2) == "s") {
        const auto space = out.rfind(' ');
        const std::size_t at = space == std::string::npos ? 0 : space + 1;
        if (out.size() > at && out.back() == 'y') {
            out.pop_back();
            out += "ies";
        } else {
            out += 's';
        }
    }
    return out;
}

// Only halves and quarters have words of their own; 2/3 is "two over three". A zero denominator
// leaves the text as it was, and the later passes then read the two numbers and turn the slash
// into a space.
std::string fraction(const RegexMatch& m) {
    const std::uint64_t n = parse_grouped_integer(group(m, 1)).value_or(0);
    const std::uint64_t d = parse_grouped_integer(group(m, 2)).value_or(1);
    if (d == 0) return std::string(m.str());
    if (n == 1) {
        if (d == 2) return "one half";
        if (d == 4) return "one quarter";
        return english_cardinal(1) + " over " + english_cardinal(d);
    }
    if (d == 2) return english_cardinal(n) + " halves";
    if (d == 4) return english_cardinal(n) + " quarters";
    return english_cardinal(n) + " over " + english_cardinal(d);
}

// The pattern also takes the spaces around the parentheses, so the replacement brings its own:
// "word (note) next" becomes "word, note, next". Empty parentheses shrink to one space.
std::string aside(const RegexMatch& m) {
    const std::string_view inner = util::trim_ws(group(m, 1));
    if (inner.empty()) return " ";
    return ", " + std::string(group(m, 1)) + ", ";
}

// Abbreviations spoken as words, applied in this order.
constexpr std::pair<std::string_view, std::string_view> english_abbreviations[] = {
    {R"(\bMr\.)", "Mister"},           {R"(\bMrs\.)", "Missus"},        {R"(\bMs\.)", "Miz"},
    {R"(\bDr\.)", "Doctor"},           {R"(\bProf\.)", "Professor"},    {R"(\bSt\.(\s+[A-Z]))", "Saint$1"},
    {R"(\bJr\.)", "Junior"},           {R"(\bSr\.)", "Senior"},         {R"(\bvs\.)", "versus"},
    {R"(\be\.g\.)", "for example"},    {R"(\bi\.e\.)", "that is"},      {R"(\betc\.)", "et cetera"},
    {R"(\bapprox\.)", "approximately"}, {R"(\bNo\.\s?(\d))", "number $1"}};

struct EnglishPatterns {
    std::vector<std::pair<Regex, std::string_view>> abbreviations;
    // At most six letters: XXXVIII has seven and stays as written.
    Regex chapter{R"(\b(Chapter|Part|Book|Volume|Vol\.|Act|Section|World War|Henry|Louis|George|Elizabeth|Edward)\s+([IVXL]{1,6})\b)"};
    Regex currency{R"(([$£€])\s?(\d[\d,]*)(?:\.(\d{2}))?)"};
    Regex percent{R"((\d[\d,]*(?:\.\d+)?)\s?%)"};
    Regex clock{R"(\b(\d{1,2}):(\d{2})\s?(?i:(am|pm|a\.m\.|p\.m\.))?)"};
    Regex ordinal{R"(\b(\d+)(st|nd|rd|th)\b)"};
    Regex year{R"(\b(1[1-9]\d\d|20\d\d)(s?)\b)"};
    Regex range{R"(\b(\d+)\s?[–-]\s?(\d+)\b)"};
    Regex fraction{R"(\b(\d{1,2})/(\d{1,2})\b)"};
    // The word boundaries leave digits joined to letters, as in "B12", untouched.
    Regex number{R"((-)?\b(\d[\d,]*(?:\.\d+)?)\b)"};
    Regex parentheses{R"(\s*[(（]\s*([^()（）]*?)\s*[)）]\s*)"};

    EnglishPatterns() {
        for (auto [pattern, replacement] : english_abbreviations) abbreviations.emplace_back(Regex(pattern), replacement);
    }
};

// The patterns are compiled on the first call and only read afterwards; the language makes the
// initialisation of a local static happen once even when threads race for it.
const EnglishPatterns& patterns() {
    static const EnglishPatterns p;
    return p;
}

}  // namespace


// The order matters because each pass spells out digits or signs that others look for. The general
// number pass follows all those that need digits with a context: run earlier, it would turn "3-5"
// into "three" and "minus five", and leave nothing for the money, clock or fraction patterns.
std::string normalize_english(std::string_view text) {
    const auto& p = patterns();
    std::string t(text);
    // Abbreviations come first, as "No. 5" is recognised only while the 5 is still a digit. "St."
    // becomes "Saint" only before a capital letter, which $1 puts back.
    for (const auto& [re, replacement] : p.abbreviations) t = re.replace_all(t, replacement);
    t = rewrite(t, p.chapter, chapter_numeral);
    t = rewrite(t, p.currency, currency);
    t = rewrite(t, p.percent, [](const RegexMatch& m) { return english_decimal(group(m, 1)) + " percent"; });
    t = rewrite(t, p.clock, clock);
    t = rewrite(t, p.ordinal, [](const RegexMatch& m) {
        return english_ordinal(parse_plain_integer(group(m, 1)).value_or(0));
    });
    t = rewrite(t, p.year, year);
    t = rewrite(t, p.range, [](const RegexMatch& m) {
        return english_decimal(group(m, 1)) + " to " + english_decimal(group(m, 2));
    });
    t = rewrite(t, p.fraction, fraction);
    t = rewrite(t, p.number, [](const RegexMatch& m) {
        return std::string(m.group(1) ? "minus " : "") + english_decimal(group(m, 2));
    });
    t = replace_ascii_chars(t, {{'&', " and "}, {'+', " plus "}, {'=', " equals "}, {'@', " at "}});
    // Slashes go only now because the fraction pass needs them.
    t = replace_chars(t, U'/', U'|', " ");
    return rewrite(t, p.parentheses, aside);
}

}  // namespace orvel::speech
