#pragma once
// Lexical passage search for questions about a book: passages of at most 1000 characters,
// tokens (lower-cased words, two-character pieces of CJK runs), BM25 ranking. Pure functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::ai {

// A chapter that may be searched: its whole text or the part read so far.
struct SearchedChapter {
    std::string title;
    std::uint64_t chapter = 0;        // index from 0
    std::string text;                 // the text to search
    std::uint64_t chapter_chars = 0;  // characters of the whole chapter text
};

// Offsets and counts are in characters (Unicode scalar values).
struct Passage {
    std::string text;  // as cut, not trimmed
    std::uint64_t chapter = 0;
    std::uint64_t start = 0;
    std::uint64_t chapter_chars = 0;
};

inline constexpr std::size_t k_passage_chars = 1000;

enum class ScriptClass { Korean, Japanese, Han, Other };

// Windows of at most 1000 characters, cut after a sentence end in their second half when one
// is there; windows of white space only are dropped. Book order.
std::vector<Passage> cut_passages(const std::vector<SearchedChapter>& chapters);

// The tokens of the text in order, duplicates kept.
std::vector<std::string> search_tokens(std::string_view text);

// The script the first 4000 characters are mostly written in.
ScriptClass script_class(std::string_view text);

using DocFrequencies = std::unordered_map<std::string, std::size_t>;

// (passage index, score) in passage order, only for scores above 0. `query_terms` are
// distinct; `n` is the passage count and `average_length` the mean token count.
std::vector<std::pair<std::size_t, double>> bm25_rank_passages(const std::vector<std::vector<std::string>>& passage_tokens,
                                                                const std::vector<std::string>& query_terms,
                                                                const DocFrequencies& doc_frequencies, double n,
                                                                double average_length);

// The best k passages for the query, in book order; without a hit, the last min(k, 4).
std::vector<Passage> choose_passages(const std::vector<Passage>& passages, std::string_view query, std::size_t k);

}  // namespace orvel::ai
