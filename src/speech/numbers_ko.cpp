/*
 * Reads integers and number texts as Korean words in the Sino-Korean or the native system. The
 * Sino-Korean reading works on groups of four digits and is the fallback for numbers the native
 * words don't cover. The counter function picks the system from the word that follows, handling
 * its special words before it consults the native counter list. The counter lists are built on
 * first use and index their entries by first syllable.
 */
#include "speech/numbers_ko.h"

#include <array>

#include "speech/numbers_en.h"

namespace orvel::speech {

namespace {

constexpr std::array<std::string_view, 10> k_sino_digits = {"영", "일", "이", "삼", "사", "오", "육", "칠", "팔", "구"};
constexpr std::array<std::string_view, 10> k_phone_digits = {"공", "일", "이", "삼", "사", "오", "육", "칠", "팔", "구"};
constexpr std::array<std::string_view, 5> k_group_words = {"", "만", "억", "조", "경"};
constexpr std::array<std::string_view, 10> k_native_tens = {"",   "열", "스물", "서른", "마흔",
                                                            "쉰", "예순", "일흔", "여든", "아흔"};
constexpr std::array<std::string_view, 10> k_native_plain = {"",     "하나", "둘",   "셋",   "넷",
                                                             "다섯", "여섯", "일곱", "여덟", "아홉"};
constexpr std::array<std::string_view, 10> k_native_attributive = {"",     "한",   "두",   "세",   "네",
                                                                   "다섯", "여섯", "일곱", "여덟", "아홉"};

constexpr std::string_view k_native_counters[] = {
    "시간", "번째", "가지", "군데", "켤레", "그릇", "송이", "자루", "마리", "사람", "방울", "모금",
    "걸음", "발짝", "차례", "명",   "개",   "살",   "권",   "잔",   "병",   "장",   "대",   "채",
    "벌",   "척",   "통",   "곳",   "달",   "쌍",   "톨",   "줄",   "칸",   "판",   "마디", "시"};
constexpr std::string_view k_sino_counters[] = {
    "개월", "주년", "년대", "퍼센트", "킬로미터", "센티미터", "밀리미터", "킬로그램", "밀리그램", "밀리리터",
    "제곱미터", "페이지", "인분", "학년", "세기", "년", "월", "일", "분", "초", "원", "층", "호", "회",
    "도", "번", "쪽", "화", "세", "주", "등", "위", "점", "부", "편", "절", "항", "조", "차", "배",
    "미터", "그램", "리터", "달러", "유로", "엔", "파운드", "위안"};
constexpr std::string_view k_pairs[] = {"한두", "두세", "서너", "네다섯", "대여섯", "예닐곱", "일고여덟", "여덟아홉"};

// Bytes other than ASCII digits are skipped, so commas, signs and the bytes of Hangul text add
// nothing.
void append_digits(std::string& out, std::string_view t, const std::array<std::string_view, 10>& words) {
    for (char c : t)
        if (c >= '0' && c <= '9') out += words[c - '0'];
}

}  // namespace

CounterList::CounterList(std::span<const std::string_view> entries) : entries_(entries) {
    // One Hangul syllable takes three bytes in UTF-8, so the key is the entry's first syllable.
    // The keys and entries_ are views, so the array passed in must outlive the list.
    for (std::size_t i = 0; i < entries.size(); ++i) by_first_[entries[i].substr(0, 3)].push_back(i);
}

bool CounterList::contains(std::string_view word) const {
    for (std::size_t i : longest_candidates(word))
        if (entries_[i] == word) return true;
    return false;
}

std::string_view CounterList::longest_at_start(std::string_view text) const {
    std::string_view best;
    for (std::size_t i : longest_candidates(text))
        if (text.starts_with(entries_[i]) && entries_[i].size() >= best.size()) best = entries_[i];
    return best;
}

std::span<const std::size_t> CounterList::longest_candidates(std::string_view text) const {
    // Text shorter than one syllable can't match an entry, and the three-byte key could not be
    // taken from it.
    if (text.size() < 3) return {};
    auto it = by_first_.find(text.substr(0, 3));
    return it == by_first_.end() ? std::span<const std::size_t>() : it->second;
}

const CounterList& native_counters() {
    static const CounterList list(k_native_counters);
    return list;
}

const CounterList& sino_counters() {
    static const CounterList list(k_sino_counters);
    return list;
}

std::string_view approximate_pair(std::uint64_t n) { return n >= 1 && n <= 8 ? k_pairs[n - 1] : std::string_view(); }

std::string korean_sino_number(std::uint64_t n) {
    if (n == 0) return "영";
    std::array<unsigned, 5> groups{};
    int top = 0;
    // Groups are stored lowest first: 12345 gives 2345, then 1. The largest 64-bit value has 20
    // digits, so five groups are enough.
    for (std::uint64_t rest = n; rest; rest /= 10000) groups[top++] = static_cast<unsigned>(rest % 10000);
    std::string out;
    for (int i = top - 1; i >= 0; --i) {
        const unsigned g = groups[i];
        if (g == 0) continue;
        // A group of exactly 1 before 만 is left unspoken, so 10000 reads "만", while 100000000
        // still reads "일억".
        if (!(i == 1 && g == 1)) {
            static constexpr std::pair<unsigned, std::string_view> k_places[] = {{1000, "천"}, {100, "백"}, {10, "십"}};
            for (auto [place, word] : k_places) {
                const unsigned d = g / place % 10;
                if (d == 0) continue;
                // A digit 1 before 천, 백 or 십 is not spoken: 1111 reads "천백십일". The units digit is
                // added after the loop and does keep its 일.
                if (d != 1) out += k_sino_digits[d];
                out += word;
            }
            if (g % 10) out += k_sino_digits[g % 10];
        }
        out += k_group_words[static_cast<std::size_t>(std::min(i, 4))];
    }
    return out;
}

std::string korean_sino_decimal(std::string_view t) {
    std::string s;
    s.reserve(t.size());
    for (char c : t)
        if (c != ',') s += c;
    const auto dot = s.find('.');
    const std::string_view whole = std::string_view(s).substr(0, dot);
    std::string out;
    // A whole part with a leading zero is read digit by digit, "007" as "영영칠", since parsing would
    // lose the zeros. A lone "0" goes through the parser, so "0.5" reads "영 점 오". Digits too long
    // for 64 bits are also spelled one by one.
    if (whole.size() > 1 && whole.front() == '0') append_digits(out, whole, k_sino_digits);
    else if (auto v = parse_plain_integer(whole)) out = korean_sino_number(*v);
    else append_digits(out, whole, k_sino_digits);
    if (dot != std::string::npos && dot + 1 < s.size()) {
        out += " 점 ";
        append_digits(out, std::string_view(s).substr(dot + 1), k_sino_digits);
    }
    return out;
}

std::string korean_native_number(std::uint64_t n, bool attributive) {
    if (n == 0 || n > 99) return korean_sino_number(n);
    // Only exactly 20 changes its tens word before a counter; 21 is "스물한".
    if (attributive && n == 20) return "스무";
    std::string out(k_native_tens[n / 10]);
    out += (attributive ? k_native_attributive : k_native_plain)[n % 10];
    return out;
}

std::string korean_native_count(std::uint64_t n) {
    if (n < 100) return korean_native_number(n, true);
    // Round hundreds must stop here, because a remainder of 0 would add "영" to the reading.
    if (n % 100 == 0) return korean_sino_number(n);
    return korean_sino_number(n - n % 100) + korean_native_number(n % 100, true);
}

std::string korean_number_with_counter(std::uint64_t n, std::string_view c, bool force_sino) {
    if (force_sino) return korean_sino_number(n);
    // Both "시" and "번째" are also in the native list, so their rules must come before the lookup.
    // Hours 1 to 12 are native and others Sino-Korean: 3 gives "세", 15 gives "십오". The result
    // never includes the counter itself.
    if (c == "시") return n >= 1 && n <= 12 ? korean_native_number(n, true) : korean_sino_number(n);
    if (c == "월") return n == 6 ? "유" : n == 10 ? "시" : korean_sino_number(n);
    if (c == "번째") return n == 1 ? "첫" : korean_native_count(n);
    if (native_counters().contains(c)) return korean_native_count(n);
    return korean_sino_number(n);
}

std::string korean_phone_digits(std::string_view t) {
    std::string out;
    append_digits(out, t, k_phone_digits);
    return out;
}

}  // namespace orvel::speech
