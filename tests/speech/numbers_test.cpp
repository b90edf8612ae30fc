/*
 * Checks the functions that turn numbers into English and Korean words in two ways. Hand-written
 * tables fix irregular words, malformed input and the limits of 64 bits, and a comparison with
 * ICU's spell-out rules covers sampled values that no table could list. The sampler gives the same
 * values on each run, and the ICU wrapper selects its rule set anew on each call. The ICU
 * comparisons stay below the scales where the two sides name numbers differently, so readings
 * beyond those bounds rest on the tables alone.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "speech/numbers_en.h"
#include "speech/numbers_ko.h"

using namespace orvel::speech;

namespace {

// ICU's own number spell-out rules, an independent reading of the same numbers.
class Spellout {
public:
    // ICU reports errors through the status argument and does nothing if it already holds a
    // failure, so it must start as U_ZERO_ERROR. The check is an EXPECT because ASSERT macros
    // return from the function, which a constructor does not allow.
    explicit Spellout(const char* locale) {
        UErrorCode status = U_ZERO_ERROR;
        rbnf_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
        EXPECT_TRUE(U_SUCCESS(status)) << locale;
    }
    // Selects the rule set on each call, so a result does not depend on which set the previous
    // call used.
    std::string format(std::uint64_t n, const char* rule_set, bool without_spaces = false) const {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out;
        rbnf_->setDefaultRuleSet(icu::UnicodeString::fromUTF8(rule_set), status);
        EXPECT_TRUE(U_SUCCESS(status)) << rule_set;
        // The cast picks the 64-bit overload, as an unsigned argument would be ambiguous between
        // the integer and floating-point ones. It keeps the value only up to INT64_MAX; the
        // callers here stay below 10^16.
        rbnf_->format(static_cast<int64_t>(n), out);
        std::string s;
        out.toUTF8String(s);
        // Removing the space byte cannot damage Korean text, because bytes of a multi-byte UTF-8
        // character are all 0x80 or above.
        if (without_spaces) std::erase(s, ' ');
        return s;
    }

private:
    std::unique_ptr<icu::RuleBasedNumberFormat> rbnf_;
};

// Boundary values around every power of ten and every scale, and random values of each size.
std::vector<std::uint64_t> sample_values(std::uint64_t below) {
    // Values may repeat: for p = 1 both p + 1 and 2 * p give 2. Zero is included through p - 1, so
    // a caller that cannot compare it has to skip it.
    std::vector<std::uint64_t> v;
    // The second condition ends the loop before p *= 10 could wrap round. With the bounds used
    // here p reaches at most 10^15, so the largest product is 21 * 10^15, far inside 64 bits.
    for (std::uint64_t p = 1; p < below && p <= UINT64_MAX / 10; p *= 10)
        for (std::uint64_t d : {p - 1, p, p + 1, 2 * p, 9 * p + 9, 11 * p, 21 * p})
            if (d < below) v.push_back(d);
    // The standard fixes this generator's output for a given seed, so a failing value turns up
    // again on the next run.
    std::mt19937_64 rng(7);
    // Forty values are drawn under each limit, from 100 up to the last power of ten smaller than
    // the bound.
    for (std::uint64_t limit = 100; limit < below && limit <= UINT64_MAX / 10; limit *= 10)
        for (int i = 0; i < 40; ++i) v.push_back(rng() % limit);
    return v;
}

}  // namespace

TEST(EnglishNumbers, WordTables) {
    struct Case {
        std::uint64_t n;
        const char* cardinal;
        const char* ordinal;
    };
    // Only the last word takes the ordinal form, so 1100 ends in hundredth. Trillion is the
    // largest scale, hence one thousand trillion for 10^15.
    const Case cases[] = {
        {0, "zero", "zeroth"},
        {12, "twelve", "twelfth"},
        {19, "nineteen", "nineteenth"},
        {20, "twenty", "twentieth"},
        {21, "twenty-one", "twenty-first"},
        {90, "ninety", "ninetieth"},
        {103, "one hundred three", "one hundred third"},
        {1000, "one thousand", "one thousandth"},
        {1001, "one thousand one", "one thousand first"},
        {1100, "one thousand one hundred", "one thousand one hundredth"},
        {999999, "nine hundred ninety-nine thousand nine hundred ninety-nine", "nine hundred ninety-nine thousand nine hundred ninety-ninth"},
        {1000000, "one million", "one millionth"},
        {1000002, "one million two", "one million second"},
        {1000000000000ULL, "one trillion", "one trillionth"},
        {1000000000000000ULL, "one thousand trillion", "one thousand trillionth"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(english_cardinal(c.n), c.cardinal) << c.n;
        EXPECT_EQ(english_ordinal(c.n), c.ordinal) << c.n;
    }
    // What stands above the trillions is read as a number of its own: 18,446,744 trillion, then 73
    // billion, 709 million, 551 thousand and 615.
    EXPECT_EQ(english_cardinal(UINT64_MAX),
              "eighteen million four hundred forty-six thousand seven hundred forty-four trillion seventy-three billion "
              "seven hundred nine million five hundred fifty-one thousand six hundred fifteen");

    // Decimals are read digit by digit, and a second point is skipped. An empty whole part adds no
    // words, which leaves the leading space in the reading of .5. One past UINT64_MAX comes back
    // as digits.
    const std::pair<const char*, const char*> decimals[] = {
        {"3.14", "three point one four"}, {"0.05", "zero point zero five"},
        {"1,234.5", "one thousand two hundred thirty-four point five"}, {"007", "seven"}, {"5.", "five"},
        {".5", " point five"}, {"1.2.3", "one point two three"}, {"18446744073709551616", "18446744073709551616"},
        {"1,2,3", "one hundred twenty-three"}};
    for (auto [t, words] : decimals) EXPECT_EQ(english_decimal(t), words) << t;

    // An empty optional keeps a failed parse apart from a real zero. Commas may stand anywhere and
    // one leading plus is accepted, but non-ASCII digits are refused.
    const std::pair<const char*, std::optional<std::uint64_t>> parses[] = {
        {"1,,2", 12}, {"+5", 5}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}, {"١٢", std::nullopt}};
    for (auto [t, v] : parses) EXPECT_EQ(parse_grouped_integer(t), v) << t;
}

// Against ICU's en_US spell-out below 10^15, where ICU moves on to "quadrillion".
TEST(EnglishNumbers, AgreeWithIcuSpellout) {
    const Spellout icu("en_US");
    for (std::uint64_t n : sample_values(1000000000000000ULL)) {
        // Spaces are kept for English, so word breaks and hyphens must match ICU's as well.
        EXPECT_EQ(english_cardinal(n), icu.format(n, "%spellout-cardinal")) << n;
        EXPECT_EQ(english_ordinal(n), icu.format(n, "%spellout-ordinal")) << n;
    }
}

TEST(KoreanNumbers, WordTables) {
    // Digits are read in groups of four. A one is silent before 십, 백 and 천 and before a leading 만,
    // but spoken before 억 and larger units: 110000000 is 1 억 and 1000 만, giving 일억천만.
    const std::pair<std::uint64_t, const char*> sino[] = {
        {0, "영"},          {10, "십"},           {11, "십일"},         {20, "이십"},       {101, "백일"},
        {1111, "천백십일"}, {10000, "만"},        {10001, "만일"},      {11000, "만천"},    {12345, "만이천삼백사십오"},
        {20000, "이만"},    {100000, "십만"},     {1000000, "백만"},    {10000000, "천만"}, {100000000, "일억"},
        {110000000, "일억천만"}, {1000000000000ULL, "일조"}, {10000000000000000ULL, "일경"},
        {UINT64_MAX, "천팔백사십사경육천칠백사십사조칠백삼십칠억구백오십오만천육백십오"}};
    for (auto [n, words] : sino) EXPECT_EQ(korean_sino_number(n), words) << n;

    // A whole part of several digits that starts with zero, or one too large for 64 bits, is read
    // digit by digit without place words. A lone 0 is simply 영.
    const std::pair<const char*, const char*> decimals[] = {
        {"3.14", "삼 점 일사"}, {"0.05", "영 점 영오"}, {"1,234.5", "천이백삼십사 점 오"}, {"12.", "십이"},
        {"1.2.3", "일 점 이삼"}, {"+5", "오"}, {"0", "영"}, {"05", "영오"}, {"007", "영영칠"}, {"00", "영영"},
        {"", ""}, {",,", ""}, {"18446744073709551616", "일팔사사육칠사사영칠삼칠영구오오일육일육"}};
    for (auto [t, words] : decimals) EXPECT_EQ(korean_sino_decimal(t), words) << t;

    struct Native {
        std::uint64_t n;
        const char* plain;
        const char* attributive;
    };
    // The attributive form stands before a counter. It shortens a final 하나, 둘 or 넷, and twenty
    // only when nothing follows: 20 is 스무, but 25 stays 스물다섯.
    const Native natives[] = {{0, "영", "영"},         {1, "하나", "한"},     {2, "둘", "두"},
                              {4, "넷", "네"},         {10, "열", "열"},      {11, "열하나", "열한"},
                              {20, "스물", "스무"},    {21, "스물하나", "스물한"}, {25, "스물다섯", "스물다섯"},
                              {30, "서른", "서른"},    {99, "아흔아홉", "아흔아홉"}, {100, "백", "백"}};
    for (const auto& c : natives) {
        EXPECT_EQ(korean_native_number(c.n, false), c.plain) << c.n;
        EXPECT_EQ(korean_native_number(c.n, true), c.attributive) << c.n;
    }

    // Hundreds and thousands are Sino-Korean, and the rest below 100 is native and attributive:
    // 123 is 백 plus 스물세.
    const std::pair<std::uint64_t, const char*> counts[] = {
        {0, "영"}, {100, "백"}, {101, "백한"}, {120, "백스무"}, {123, "백스물세"}, {150, "백쉰"},
        {199, "백아흔아홉"}, {200, "이백"}, {1000, "천"}, {1020, "천스무"}, {1021, "천스물한"}};
    for (auto [n, words] : counts) EXPECT_EQ(korean_native_count(n), words) << n;

    struct Counted {
        std::uint64_t n;
        const char* counter;
        bool force_sino;
        const char* words;
    };
    // The counter picks the number system, and the result leaves the counter itself out. Hours are
    // native up to 12 and Sino-Korean from 13. Months 6 and 10 have forms of their own, which 16
    // does not inherit, and 첫 belongs to 1 alone, not to 11. The flag overrides a native counter.
    const Counted counted[] = {
        {1, "시", false, "한"},   {12, "시", false, "열두"}, {0, "시", false, "영"},   {13, "시", false, "십삼"},
        {3, "시", true, "삼"},    {6, "월", false, "유"},    {10, "월", false, "시"},  {16, "월", false, "십육"},
        {3, "월", false, "삼"},   {1, "번째", false, "첫"},  {11, "번째", false, "열한"}, {21, "번째", false, "스물한"},
        {2, "시간", false, "두"}, {20, "살", false, "스무"}, {25, "살", false, "스물다섯"}, {123, "명", false, "백스물세"},
        {0, "개", false, "영"},   {3, "년", false, "삼"},    {3, "개", true, "삼"}};
    for (const auto& c : counted)
        EXPECT_EQ(korean_number_with_counter(c.n, c.counter, c.force_sino), c.words) << c.n << c.counter;

    EXPECT_EQ(korean_phone_digits("010"), "공일공");
    EXPECT_EQ(korean_phone_digits("56-78"), "오육칠팔");
    EXPECT_EQ(korean_phone_digits("０１"), "");
    // The exact sizes make any counter added to or removed from either table show up here.
    EXPECT_EQ(native_counters().entries().size(), 36u);
    EXPECT_EQ(sino_counters().entries().size(), 48u);
    // The same text matches 개월 in one table and only 개 in the other, so the two results have to be
    // weighed against each other to read months correctly.
    EXPECT_EQ(sino_counters().longest_at_start("개월 뒤"), "개월");
    EXPECT_EQ(native_counters().longest_at_start("개월 뒤"), "개");
    EXPECT_EQ(native_counters().longest_at_start("시간에"), "시간");
    EXPECT_EQ(native_counters().longest_at_start("x"), "");
    EXPECT_TRUE(native_counters().contains("마디"));
    // A mere prefix of an entry, here of 마디, does not count as contained.
    EXPECT_FALSE(native_counters().contains("마"));
}

// Against ICU's Korean spell-out, spaces removed. ICU reads 10^4 and 10^8 as 일만 and 일억 alike,
// and its native rules stop at 99; the differences are listed case by case.
TEST(KoreanNumbers, AgreeWithIcuSpellout) {
    const Spellout icu("ko");
    // The bound of 10^16 is where 경 would begin, so the largest unit compared is 조.
    for (std::uint64_t n : sample_values(10000000000000000ULL)) {
        if (n == 0) continue;  // ICU: 영 as well, but through a rule set of its own
        std::string ours = korean_sino_number(n);
        // Not const, because one leading 일 may be cut off below: for 11000, 일만천 becomes 만천 before
        // the comparison.
        std::string theirs = icu.format(n, "%spellout-cardinal-sinokorean", true);
        // ICU writes the leading one of 만 (일만, 일만천…) where a reader says 만.
        if (theirs.starts_with("일만") && !ours.starts_with("일만")) theirs.erase(0, std::string("일").size());
        EXPECT_EQ(ours, theirs) << n;
    }
    for (std::uint64_t n = 1; n < 100; ++n) {
        EXPECT_EQ(korean_native_number(n, false), icu.format(n, "%spellout-cardinal-native", true)) << n;
        EXPECT_EQ(korean_native_number(n, true), icu.format(n, "%spellout-cardinal-native-attributive", true)) << n;
    }
}
