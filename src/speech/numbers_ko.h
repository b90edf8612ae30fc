#pragma once
// Numbers as Korean words: Sino-Korean (일, 이, 삼 … 만, 억) and native (하나, 둘 … 아흔), chosen
// by the counter word that follows, and the scan that reads every number of a text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::speech {

std::string korean_sino_number(std::uint64_t n);
// A number text: ASCII digits, optional commas, an optional "." and fraction digits, an
// optional leading "+".
std::string korean_sino_decimal(std::string_view t);
// Native words for 1 to 99 (plain or attributive, 한 두 세 네 스무), Sino-Korean otherwise.
std::string korean_native_number(std::uint64_t n, bool attributive);
// The reading that counts before a native counter (백스물세 for 123).
std::string korean_native_count(std::uint64_t n);
std::string korean_number_with_counter(std::uint64_t n, std::string_view counter, bool force_sino);
// Each ASCII digit on its own, zero as 공; every other character dropped.
std::string korean_phone_digits(std::string_view t);

// Counters after which a number is counted with native words (36), and the counter and unit
// words recognised after Sino-Korean numbers (48).
std::span<const std::string_view> native_counters();
std::span<const std::string_view> sino_counters();
// Native words for "n or n + 1" before a counter, n = 1 to 8.
std::string_view approximate_pair(std::uint64_t n);
// The longest entry of the list that text begins with (of equal lengths the later one);
// empty when none.
std::string_view longest_counter(std::span<const std::string_view> counters, std::string_view text);

// Reads every number still written in ASCII digits, with its sign, decimal part and counter.
std::string korean_number_scan(std::string_view text);

}  // namespace orvel::speech
