/*
 * Finds the parts of a book that best match a question. Chapters are cut into passages, and
 * passages and question go through the same tokenizer, so a term matches only when its bytes are
 * equal. choose_passages then counts the question's terms, weighs them by how few passages hold
 * them, keeps the best scores and puts the result back in book order. bm25_rank_passages applies
 * the same formula to token lists its caller already has. No state survives between calls.
 */
#include "ai/passages.h"

#include <algorithm>
#include <cmath>

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "util/unicode.h"

namespace orvel::ai {
namespace {

constexpr std::size_t k_script_sample = 4000;
constexpr std::size_t k_fallback_passages = 4;

// Covers the composed syllables and the compatibility letters; the combining letters from U+1100
// on fall outside.
bool is_hangul(char32_t c) { return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3131 && c <= 0x318E); }
bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
// Only the main block of ideographs; extension blocks, such as the one from U+3400, are not
// counted as CJK here.
bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_cjk(char32_t c) { return is_hangul(c) || is_kana(c) || is_han(c); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// U+3002 is the ideographic full stop. U+B2E4 is the syllable that closes many Korean statements,
// so a cut may also fall after a word that merely ends in it.
bool is_sentence_end(char32_t c) {
    return c == U'\n' || c == U'!' || c == U'.' || c == U'?' || c == 0x3002 || c == 0xB2E4;
}

// The character's full lower-case mapping (U+0130 becomes "i" and U+0307), as ICU gives it
// for the character alone.
void append_lower_full(std::string& out, char32_t c) {
    UChar src[2];
    int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, UChar32(c), error);
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(dest, 8, src, src_len, "", &status);
    // A character that cannot be mapped goes out unchanged, so it is not lost from the token.
    if (error || U_FAILURE(status) || len > 8) {
        util::append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 lower;
        U16_NEXT(dest, i, len, lower);
        util::append_utf8(out, char32_t(lower));
    }
}

// Calls emit(std::string_view) for each token of the text, in order. Word tokens are views of
// a buffer that the next token overwrites; CJK tokens are views of the text.
class Tokenizer {
public:
    // At most one of the word buffer and the CJK run is open at a time: whatever extends one first
    // flushes the other, which keeps tokens in text order. "Go 東京都" gives "go", "東京" and "京都". A
    // receiver must copy a word token it wants to keep.
    template <class Emit>
    void run(std::string_view text, Emit&& emit) {
        // Starting from a clean state lets one tokenizer serve many texts, as choose_passages
        // does.
        word_.clear();
        run_start_ = run_end_ = prev_ = 0;
        run_len_ = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            const unsigned char b = static_cast<unsigned char>(text[pos]);
            if (b < 0x80) {  // most of a Latin text: no table look-up
                ++pos;
                if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z')) {
                    flush_run(text, emit);
                    word_ += char(b);
                } else if (b >= 'A' && b <= 'Z') {
                    flush_run(text, emit);
                    word_ += char(b - 'A' + 'a');
                } else {
                    // Other ASCII characters separate and are dropped, so "don't" gives "don" and
                    // "t".
                    flush_word(emit);
                    flush_run(text, emit);
                }
                continue;
            }
            const std::size_t at = pos;
            const char32_t c = util::decode_utf8(text, pos);
            if (is_cjk(c)) {
                flush_word(emit);
                if (run_len_ == 0) run_start_ = at;
                // A pair ends at each character after the first of a run.
                if (run_len_ > 0) emit(text.substr(prev_, pos - prev_));
                // Remembers where this character starts, so the next pair spans exactly two
                // characters whatever their byte lengths.
                prev_ = at;
                run_end_ = pos;
                ++run_len_;
            } else if (util::is_alphabetic(c) || util::is_numeric(c)) {
                flush_run(text, emit);
                // Non-ASCII characters below U+00C0 have no lower-case form other than themselves,
                // so the ICU call is spared.
                if (c >= 0xC0)
                    append_lower_full(word_, c);
                else
                    util::append_utf8(word_, c);
            } else {
                flush_word(emit);
                flush_run(text, emit);
            }
        }
        // The end of the text closes whatever is still open; without this the last word, or a
        // final single CJK character, would be missing.
        flush_word(emit);
        flush_run(text, emit);
    }

private:
    template <class Emit>
    void flush_word(Emit& emit) {
        if (word_.empty()) return;
        emit(std::string_view(word_));
        word_.clear();
    }
    // The pairs went out as the run grew; a run of one character is a token by itself.
    template <class Emit>
    void flush_run(std::string_view text, Emit& emit) {
        if (run_len_ == 1) emit(text.substr(run_start_, run_end_ - run_start_));
        run_len_ = 0;
    }

    std::string word_;
    std::size_t run_start_ = 0, run_end_ = 0, prev_ = 0, run_len_ = 0;
};

// One query term's share of a passage's BM25 score, with k1 = 1.2 and b = 0.75.
double bm25_term(std::size_t tf, double idf, double length, double average) {
    constexpr double k1 = 1.2, b = 0.75;
    const double f = static_cast<double>(tf);
    // At average length the bracket is 1: one occurrence gives idf × 2.2 / 2.2 = idf, two give
    // 1.375 × idf, and no count reaches 2.2 × idf. Longer passages score less for the same count.
    // The floor of 1 on the average avoids dividing by zero.
    return idf * f * (k1 + 1) / (f + ((length * b) / std::max(average, 1.0) + (1 - b)) * k1);
}

std::vector<double> idf_of(const std::vector<std::string>& terms, const DocFrequencies& df, double n) {
    std::vector<double> idf(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto it = df.find(terms[i]);
        const double d = it == df.end() ? 0.0 : static_cast<double>(it->second);
        // The 1 inside the logarithm keeps the weight above zero even for a term found in all
        // passages. With n = 10, a term in one passage weighs ln(9.5 / 1.5 + 1), about 1.99, and
        // one in all ten about 0.05. This needs d to be no larger than n.
        idf[i] = std::log((n - d + 0.5) / (d + 0.5) + 1);
    }
    return idf;
}

bool has_non_space(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (!util::is_white_space(chars[i])) return true;
    return false;
}

}  // namespace

std::vector<Passage> cut_passages(const std::vector<SearchedChapter>& chapters) {
    std::vector<Passage> out;
    std::vector<char32_t> chars;
    std::vector<std::size_t> offsets;  // byte offset of each character, and the end
    for (const auto& chapter : chapters) {
        const std::string_view text = chapter.text;
        chars.clear();
        offsets.clear();
        for (std::size_t pos = 0; pos < text.size();) {
            offsets.push_back(pos);
            chars.push_back(util::decode_utf8(text, pos));
        }
        // The extra entry makes offsets[e] valid when a window ends at the end of the text.
        offsets.push_back(text.size());
        const std::size_t len = chars.size();
        for (std::size_t s = 0; s < len;) {
            std::size_t e = std::min(s + k_passage_chars, len);
            if (s + k_passage_chars < len) {
                // Searches backwards from the full window, so the last sentence end wins. c stops
                // at s + 501, so a window cut here holds 501 to 1000 characters; without a
                // sentence end it is cut at 1000. A remainder of 1000 or fewer is taken whole:
                // 2300 characters without a sentence end give 1000, 1000 and 300.
                for (std::size_t c = s + k_passage_chars; c > s + k_passage_chars / 2; --c)
                    if (is_sentence_end(chars[c - 1])) {
                        e = c;
                        break;
                    }
            }
            // s and e count characters while substr wants bytes, hence the offsets. The stored
            // start stays in characters.
            if (has_non_space(chars, s, e))
                out.push_back({std::string(text.substr(offsets[s], offsets[e] - offsets[s])), chapter.chapter, s,
                               chapter.chapter_chars});
            // The next window begins where this one ended, so windows neither overlap nor leave
            // gaps, even when a blank one was dropped.
            s = e;
        }
    }
    return out;
}

std::vector<std::string> search_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    Tokenizer().run(text, [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
}

ScriptClass script_class(std::string_view text) {
    std::size_t h = 0, j = 0, c = 0, o = 0;
    std::size_t seen = 0;
    // The limit counts characters of any kind, while the shares below are taken only of those that
    // fell into a class.
    for (std::size_t pos = 0; pos < text.size() && seen < k_script_sample; ++seen) {
        const char32_t ch = util::decode_utf8(text, pos);
        if (is_hangul(ch))
            ++h;
        else if (is_kana(ch))
            ++j;
        else if (is_han(ch))
            ++c;
        else if (is_ascii_letter(ch) || (ch >= 0xAA && util::is_alphabetic(ch)))
            ++o;
    }
    const std::size_t t = h + j + c + o;
    // The order matters, as do the low thresholds: Japanese mixes kana with ideographs, so 20 kana
    // among 80 ideographs already pass (5 × 20 >= 100). The checks for more than zero keep a text
    // without letters, where t is 0, from passing as Korean; it ends as Other.
    if (h > 0 && 3 * h >= t) return ScriptClass::Korean;
    if (j > 0 && 5 * j >= t) return ScriptClass::Japanese;
    if (c > o) return ScriptClass::Han;
    return ScriptClass::Other;
}

std::vector<std::pair<std::size_t, double>> bm25_rank_passages(const std::vector<std::vector<std::string>>& passage_tokens,
                                                                const std::vector<std::string>& query_terms,
                                                                const DocFrequencies& doc_frequencies, double n,
                                                                double average_length) {
    std::unordered_map<std::string_view, std::size_t> term_index;
    // The map holds views of the query terms, which must stay unchanged while it is used. Of two
    // equal terms only the first would be counted.
    for (std::size_t i = 0; i < query_terms.size(); ++i) term_index.emplace(query_terms[i], i);
    const auto idf = idf_of(query_terms, doc_frequencies, n);
    std::vector<std::pair<std::size_t, double>> hits;
    std::vector<std::size_t> tf(query_terms.size());
    for (std::size_t p = 0; p < passage_tokens.size(); ++p) {
        std::fill(tf.begin(), tf.end(), 0);
        for (const auto& token : passage_tokens[p])
            if (const auto it = term_index.find(token); it != term_index.end()) ++tf[it->second];
        const double length = static_cast<double>(passage_tokens[p].size());
        double score = 0;
        for (std::size_t i = 0; i < tf.size(); ++i)
            if (tf[i] > 0) score += bm25_term(tf[i], idf[i], length, average_length);
        if (score > 0) hits.emplace_back(p, score);
    }
    return hits;
}

std::vector<Passage> choose_passages(const std::vector<Passage>& passages, std::string_view query, std::size_t k) {
    std::vector<std::string> query_terms = search_tokens(query);
    std::vector<std::size_t> chosen;
    if (!passages.empty() && !query_terms.empty()) {
        // Repeated words of the question count once. Sorting and erasing move the strings about,
        // so both must be finished before term_index takes views of them.
        std::sort(query_terms.begin(), query_terms.end());
        query_terms.erase(std::unique(query_terms.begin(), query_terms.end()), query_terms.end());
        std::unordered_map<std::string_view, std::size_t> term_index;
        for (std::size_t i = 0; i < query_terms.size(); ++i) term_index.emplace(query_terms[i], i);

        // Each passage is tokenized once, keeping only its length and the counts of the query
        // terms it holds: the scores read nothing else, and no other token's frequency is asked.
        struct TermCount {
            std::size_t term, count;
        };
        // The entries of passage p in found run from first[p] up to first[p + 1]. Passages with 2,
        // 0 and 1 matching terms give first = 0, 2, 2, 3; the last element closes the final range.
        std::vector<std::size_t> lengths(passages.size()), first(passages.size() + 1);
        std::vector<TermCount> found;
        std::vector<std::size_t> counts(query_terms.size()), touched;
        std::size_t total = 0;
        Tokenizer tokenizer;
        for (std::size_t p = 0; p < passages.size(); ++p) {
            tokenizer.run(passages[p].text, [&](std::string_view token) {
                ++lengths[p];
                // A term enters touched at its first occurrence in the passage, so only those
                // counters need to be set back to zero afterwards.
                if (const auto it = term_index.find(token); it != term_index.end())
                    if (counts[it->second]++ == 0) touched.push_back(it->second);
            });
            first[p] = found.size();
            // Summed in query-term order, as bm25_rank_passages does, so equal passages tie exactly.
            std::sort(touched.begin(), touched.end());
            for (std::size_t t : touched) {
                found.push_back({t, counts[t]});
                counts[t] = 0;
            }
            touched.clear();
            total += lengths[p];
        }
        first[passages.size()] = found.size();
        DocFrequencies df;
        // found has one entry per passage and term, so this counts the passages holding a term,
        // not its occurrences.
        for (const auto& f : found) ++df[query_terms[f.term]];
        const double n = static_cast<double>(passages.size());
        const double average = static_cast<double>(total) / n;
        const auto idf = idf_of(query_terms, df, n);

        std::vector<std::pair<std::size_t, double>> hits;
        for (std::size_t p = 0; p < passages.size(); ++p) {
            double score = 0;
            for (std::size_t i = first[p]; i < first[p + 1]; ++i)
                score += bm25_term(found[i].count, idf[found[i].term], static_cast<double>(lengths[p]), average);
            if (score > 0) hits.emplace_back(p, score);
        }
        // A stable sort keeps equal scores in the order given, so the earlier passage wins the
        // last place within k.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t i = 0; i < hits.size() && i < k; ++i) chosen.push_back(hits[i].first);
    }
    if (chosen.empty()) {
        // Reached when the question has no tokens, when no passage shares one, or when k is 0.
        // With k = 10 and 6 passages it takes the last four, indexes 2 to 5; with no passages it
        // takes none.
        const std::size_t take = std::min({k, k_fallback_passages, passages.size()});
        for (std::size_t i = passages.size() - take; i < passages.size(); ++i) chosen.push_back(i);
    }
    std::vector<Passage> out;
    out.reserve(chosen.size());
    for (std::size_t i : chosen) out.push_back(passages[i]);
    // Must follow the cut to k, since sorting by position discards the ranking.
    std::stable_sort(out.begin(), out.end(), [](const Passage& a, const Passage& b) {
        return a.chapter != b.chapter ? a.chapter < b.chapter : a.start < b.start;
    });
    return out;
}

}  // namespace orvel::ai
