/*
 * Checks the text normalisers against tables that pair an input with its exact reading, spaces and
 * punctuation included. A shared helper takes the function under test and a table, calls the
 * function once per row and reports each mismatch with the input that caused it. One table drives
 * the whole Korean normaliser, one drives only its number scan, and one drives the English
 * normaliser. The rows share no state, so a new reading is pinned by adding a row in any position.
 */
#include <gtest/gtest.h>

#include <string>

#include "speech/normalize.h"
#include "speech/numbers_ko.h"

using namespace orvel::speech;

namespace {

// Both members point at string literals, which live as long as the program, so a row owns nothing
// and copies cheaply.
struct Case {
    const char* in;
    const char* out;
};

// The plain function pointer ties callers to the exact signature: a function with a further
// parameter, even a defaulted one, does not convert to it.
void expect_all(std::string (*fn)(std::string_view), std::initializer_list<Case> cases) {
    // EXPECT lets the remaining rows run after a mismatch. The input is streamed into the message
    // because a failure in any row reports this same source line.
    for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.out) << c.in;
}

}  // namespace

// Pass by pass, the readings a Korean listener expects; where a pass leaves digits for the
// number scan, the case shows the final reading.
TEST(KoreanNormaliser, Passes) {
    // Near-identical rows mark where a rule stops. One space before a bracketed gloss still drops
    // it, while two spaces turn it into an aside between commas. Neighbouring numbers fuse, so
    // 2~3명 gives 두세 명, but 9~10명 is read as a range from 아홉 to 열. A fraction names its denominator
    // first, and 3/0 is not read as one. Cents are read only from exactly two decimals: $5.99 has
    // them, $3.5 and $1.234 do not. The result is not trimmed, hence the outer spaces in some
    // expectations.
    expect_all(normalize_korean, {
        {"", ""},
        {"그냥 한국어 문장입니다.", "그냥 한국어 문장입니다."},
        // glosses
        {"대한민국(大韓民國)", "대한민국"},
        {"학교 (學校)", "학교"},
        {"컴퓨터(computer)", "컴퓨터"},
        {"인공지능 (AI)", "인공지능"},
        {"컴퓨터  (computer)", "컴퓨터, computer, "},
        {"(大韓)민국", ", 大韓, 민국"},
        // phone numbers
        {"010-1234-5678", "공일공 일이삼사 오육칠팔"},
        {"전화 02.345.6789", "전화 공이 삼사오 육칠팔구"},
        // dates
        {"2024.03.05.", "이천이십사 년 삼월 오 일"},
        {"2024. 1. 5.", "이천이십사 년 일월 오 일"},
        {"2024/06/10", "이천이십사 년 유월 십 일"},
        // clock times
        {"9:05", "아홉 시 오 분"},
        {"12:00", "열두 시"},
        {"14:30:15", "십사 시 삼십 분 십오 초"},
        {"0:30", "영 시 삼십 분"},
        {"24:00", "이십사 시"},
        {"10:30:00", "열 시 삼십 분"},
        // money
        {"₩5,000", "오천 원"},
        {"€20", "이십 유로"},
        {"¥100", "백 엔"},
        {"$5.99", "오 달러 구십구 센트"},
        {"$1,200", "천이백 달러"},
        {"$3.5", "삼 달러"},
        {"$10.00", "십 달러"},
        {"$0.05", "영 달러 오 센트"},
        {"$1.234", "일 달러"},
        // temperatures
        {"-5°C", "영하 오 도"},
        {"36.5℃", "삼십육 점 오 도"},
        {"영하10도C", "영하 십 도"},
        // measurements
        {"5km", "오 킬로미터"},
        {"1.5L", "일 점 오 리터"},
        {"100km/h", "시속 백 킬로미터"},
        {"50%", "오십 퍼센트"},
        {"98.6°F", "화씨 구십팔 점 육 도"},
        {"5min", "오min"},
        // arithmetic
        {"3+4=7", "삼 더하기 사는 칠"},
        {"1=1", "일은 일"},
        {"3=3", "삼은 삼"},
        {"2=2", "이는 이"},
        {"2×3", "이 곱하기 삼"},
        {"1+2+3+4", "일 더하기 이 더하기 삼 더하기 사"},
        // ranges
        {"2~3명", "두세 명"},
        {"1~2시간", "한두 시간"},
        {"8~9명", "여덟아홉 명"},
        {"9~10명", "아홉 명에서 열 명"},
        {"2~4명", "두 명에서 네 명"},
        {"3~5개", "세 개에서 다섯 개"},
        {"10-20명", "열 명에서 스무 명"},
        {"9~11시", "아홉 시에서 열한 시"},
        {"3~5개월", "삼 개월에서 오 개월"},
        {"5,000~10,000원", "오천 원에서 만 원"},
        {"1~10", "일에서 십"},
        {"2024-2025", "이천이십사에서 이천이십오"},
        {"1588-1234", "천오백팔십팔에서 천이백삼십사"},
        // fractions, ordinals, Roman numeral signs
        {"1/2", "이분의 일"},
        {"3/4", "사분의 삼"},
        {"3/0", "삼 영"},
        {"1째", "첫째"},
        {"2째", "둘째"},
        {"12째", "열둘째"},
        {"20째", "스물째"},
        {"Ⅲ", "삼"},
        {"Ⅻ", "십이"},
        // the number scan
        {"2024년", "이천이십사 년"},
        {"3개", "세 개"},
        {"3.14", "삼 점 일사"},
        // Latin words and symbols
        {"TV", "티브이"},
        {"USB", "유에스비"},
        {"MP3", "엠피스리"},
        {"NATO", "나토"},
        {"A", "에이"},
        {"COVID", "코비드"},
        {"Covid", "Covid"},
        {"iPhone", "iPhone"},
        {"ABCDEFGH", "ABCDEFGH"},
        {"UNESCO1", "유엔이에스씨오원"},
        {"R&D", "알 앤드 디"},
        {"A+", "에이 플러스 "},
        {"사과·배", "사과 배"},
        {"서울/부산|대구", "서울 부산 대구"},
        // asides
        {"서울(수도)에", "서울, 수도, 에"},
        {"빈 () 괄호", "빈 괄호"},
        {"(가 (나) 다)", "(가, 나, 다)"},
    });
}

TEST(KoreanNumberScan, Readings) {
    // Calling the scan directly shows what it does without the other passes. A hyphen means minus
    // at the start or after a space, but stays a hyphen after a letter or digit, as in x-1 and
    // 3-2. Leading zeros are spelled out in 007, whereas 007명 counts seven people. One space may
    // stand between number and counter; with two, 3 개 is no longer read as 세 개 but with a plain 삼.
    // Commas are dropped wherever they stand, so 1,2,3 is 123.
    expect_all(korean_number_scan, {
        {"-5도", "마이너스 오 도"},
        {"온도는 -3이다", "온도는 마이너스 삼이다"},
        {"x-1", "x-일"},
        {"3-2", "삼-이"},
        {"12,345.67원", "만이천삼백사십오 점 육칠원"},
        {"007", "영영칠"},
        {"007명", "일곱 명"},
        {"0개", "영 개"},
        {"0시", "영 시"},
        {"13시", "십삼 시"},
        {"1,000,000", "백만"},
        {"1,2,3", "백이십삼"},
        {"제3장", "제삼 장"},
        {"제 3 장", "제 삼 장"},
        {"3천", "삼천"},
        {"1만", "만"},
        {"1억", "일억"},
        {"3억 5천만 원", "삼억 오천만 원"},
        {"3 만", "삼 만"},
        {"3개월", "삼 개월"},
        {"3월", "삼월"},
        {"3 월", "삼 월"},
        {"6월", "유월"},
        {"6 월", "유월"},
        {"10월", "시월"},
        {"30분", "삼십 분"},
        {"5,000원", "오천 원"},
        {"3 개", "세 개"},
        {"2시간", "두 시간"},
        {"1번째", "첫 번째"},
        {"20살", "스무 살"},
        {"123명", "백스물세 명"},
        {"2시작", "이시작"},
        {"3대로", "삼대로"},
        {"3  개", "삼  개"},
        {"MP3", "MP3"},
        {"A12", "A1이"},
        {"끝 7", "끝 칠"},
    });
}

TEST(EnglishNormaliser, Passes) {
    // A bare four-digit number is read as a year, so 1984 splits into nineteen and eighty-four,
    // while the comma in 1,234 makes it a quantity. The ordinal comes from the number and not from
    // its suffix, which is why 2th gives second. Roman numerals become ordinals after the names
    // Henry and Edward but cardinals after Chapter and War. A 25-digit number exceeds 64 bits and
    // stays in digits, losing only its commas.
    expect_all(normalize_english, {
        {"", ""},
        {"Dr. Who vs. Mrs. Jones, e.g. today", "Doctor Who versus Missus Jones, for example today"},
        {"Mr. Smith", "Mister Smith"},
        {"St. Paul", "Saint Paul"},
        {"St. louis", "St. louis"},
        {"No. 5", "number five"},
        {"apples etc. and i.e. pears", "apples et cetera and that is pears"},
        {"Chapter IV", "Chapter four"},
        {"Chapter XLIV", "Chapter forty-four"},
        {"World War II", "World War two"},
        {"Henry VIII", "Henry the eighth"},
        {"Edward VII", "Edward the seventh"},
        {"Chapter XXXVIII", "Chapter XXXVIII"},
        {"$1", "one dollar"},
        {"$3.50", "three dollars and fifty cents"},
        {"$1.01", "one dollar and one cent"},
        {"£2.05", "two pounds and five pence"},
        {"£1.01", "one pound and one pence"},
        {"€5.00", "five euros"},
        {"€0.99", "zero euros and ninety-nine cents"},
        {"$1,000,000", "one million dollars"},
        {"12.5%", "twelve point five percent"},
        {"7:00", "seven o'clock"},
        {"7:05", "seven oh five"},
        {"10:30", "ten thirty"},
        {"7:00 PM", "seven p m"},
        {"9:00 pm", "nine p m"},
        {"12:45 a.m.", "twelve forty-five a m"},
        {"9:07 A.M.", "nine oh seven a m"},
        {"21st", "twenty-first"},
        {"11th, 12th", "eleventh, twelfth"},
        {"100th", "one hundredth"},
        {"2th", "second"},
        {"2005", "two thousand five"},
        {"1900", "nineteen hundred"},
        {"1905", "nineteen oh five"},
        {"1984", "nineteen eighty-four"},
        {"2010", "twenty ten"},
        {"1100", "eleven hundred"},
        {"2100", "two thousand one hundred"},
        {"1980s", "nineteen eighties"},
        {"1900s", "nineteen hundreds"},
        {"2000s", "two thousands"},
        {"1990-1995", "nineteen ninety-nineteen ninety-five"},
        {"10-20", "ten to twenty"},
        {"1/2", "one half"},
        {"1/4", "one quarter"},
        {"1/3", "one over three"},
        {"3/4", "three quarters"},
        {"2/3", "two over three"},
        {"12/25", "twelve over twenty-five"},
        {"5/0", "five zero"},
        {"-5", "minus five"},
        {"3.14", "three point one four"},
        {"1,234", "one thousand two hundred thirty-four"},
        {"x=y+1", "x equals y plus one"},
        {"and/or", "and or"},
        {"R&D", "R and D"},
        {"The cat (a tabby) sat", "The cat, a tabby, sat"},
        {"(a (b) c)", "(a, b, c)"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"1,234,567,890,123,456,789,012,345", "1234567890123456789012345"},
    });
}
