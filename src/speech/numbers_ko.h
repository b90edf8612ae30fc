#pragma once
// Numbers as Korean words: Sino-Korean (일, 이, 삼 … 만, 억) and native (하나, 둘 … 아흔), chosen
// by the counter word that follows, and the scan that reads every number of a text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// A list of counter words, each beginning with a Hangul syllable.
class CounterList {
public:
    explicit CounterList(std::span<const std::string_view> entries);
    std::span<const std::string_view> entries() const { return entries_; }
    bool contains(std::string_view word) const;
    // The longest entry that text begins with (of equal lengths the later one); empty when none.
    std::string_view longest_at_start(std::string_view text) const;

private:
    std::span<const std::size_t> longest_candidates(std::string_view text) const;
    std::span<const std::string_view> entries_;
    // Entry indexes by first syllable, so that a lookup compares only a few entries.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_first_;
};

// Counters after which a number is counted with native words (36), and the counter and unit
// words recognised after Sino-Korean numbers (48).
const CounterList& native_counters();
const CounterList& sino_counters();
// Native words for "n or n + 1" before a counter, n = 1 to 8.
std::string_view approximate_pair(std::uint64_t n);

// Reads every number still written in ASCII digits, with its sign, decimal part and counter.
std::string korean_number_scan(std::string_view text);

}  // namespace orvel::speech
