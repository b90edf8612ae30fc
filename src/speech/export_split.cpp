/*
 * Cuts plain text into sentences to be spoken one at a time, marking the last one of each line as
 * a paragraph end. Code points gather in a buffer that is flushed at a terminator followed by
 * white space and at the end of the line, so no sentence spans two lines. Flushing drops text
 * without a letter or digit and breaks up what exceeds the length limit.
 */
#include "speech/export_split.h"

#include <algorithm>

#include "util/unicode.h"

namespace orvel::speech {

namespace {

bool is_terminator(char32_t c) {
    switch (c) {
        case U'.': case U'!': case U'?': case U'\u2026': case U'\u3002': case U'\uFF01': case U'\uFF1F': return true;
        default: return false;
    }
}

// Marks that stay with the terminator before them: more terminators, quotes and brackets.
bool is_closer(char32_t c) {
    switch (c) {
        case U'!': case U'"': case U'\'': case U')': case U'.': case U'?': case U']': case U'\u2019':
        case U'\u201D': case U'\u2026': case U'\u3002': case U'\u300D': case U'\u300F': case U'\uFF01':
        case U'\uFF1F':
            return true;
        default: return false;
    }
}

bool is_comma(char32_t c) { return c == U',' || c == U'\u3001' || c == U'\uFF0C'; }

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && util::is_white_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && util::is_white_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) util::append_utf8(out, c);
    return out;
}

void append_trimmed(std::u32string_view piece, std::vector<std::string>& out) {
    piece = trim(piece);
    if (!piece.empty()) out.push_back(to_utf8(piece));
}

// Where the first piece of an over-long sentence ends: after the last comma within the limit
// when it lies past the first third, else after the last white space from position 135 on,
// else at the limit itself.
std::size_t cut_length(std::u32string_view s) {
    // Called only with more text than the limit, so the result is never 0 and the loop in
    // flush_sentence always moves on.
    const std::u32string_view head = s.substr(0, k_export_sentence_max_chars);
    const auto rfind = [&](auto pred) -> std::size_t {
        for (std::size_t i = head.size(); i > 0; --i)
            if (pred(head[i - 1])) return i;  // 1-based position
        return 0;
    };
    // A comma is preferred even to a later space: one at position 140 wins over a space at 150.
    // The position is also the length to keep, comma included.
    if (const std::size_t comma = rfind(is_comma); comma > 134) return comma;
    if (const std::size_t space = rfind(util::is_white_space); space >= 135) return space;
    return k_export_sentence_max_chars;
}

// One element per code point, so lengths and limits count characters rather than bytes.
std::u32string decode(std::string_view line) {
    std::u32string out;
    out.reserve(line.size());
    // decode_utf8 moves `p` past the character it reads, so the loop has no step of its own.
    for (std::size_t p = 0; p < line.size();) out.push_back(util::decode_utf8(line, p));
    return out;
}

}  // namespace

void flush_sentence(std::u32string& buffer, std::vector<std::string>& out) {
    // A view into `buffer`, which therefore must not change until the last piece is copied out.
    std::u32string_view rest = trim(buffer);
    if (std::none_of(rest.begin(), rest.end(), util::is_alphanumeric)) {
        buffer.clear();
        return;
    }
    while (rest.size() > k_export_sentence_max_chars) {
        const std::size_t n = cut_length(rest);
        append_trimmed(rest.substr(0, n), out);
        rest.remove_prefix(n);
    }
    append_trimmed(rest, out);
    buffer.clear();
}

std::vector<ExportSentence> split_sentences(std::string_view text) {
    std::vector<ExportSentence> result;
    // Collected per line, because which sentence ends the paragraph is known only once the line is
    // done.
    std::vector<std::string> line_sentences;
    std::u32string buffer;
    while (true) {
        const std::size_t nl = text.find('\n');
        const std::u32string line = decode(text.substr(0, nl));
        for (std::size_t i = 0; i < line.size(); ++i) {
            buffer.push_back(line[i]);
            if (!is_terminator(line[i])) continue;
            while (i + 1 < line.size() && is_closer(line[i + 1])) buffer.push_back(line[++i]);
            // In "3.14" a digit follows the point, so nothing is cut; in `"Go." Then` the quote is
            // taken in first, and the space after it ends the sentence.
            if (i + 1 == line.size() || util::is_white_space(line[i + 1])) flush_sentence(buffer, line_sentences);
        }
        // Takes what has no terminator, such as a heading.
        flush_sentence(buffer, line_sentences);
        for (std::size_t i = 0; i < line_sentences.size(); ++i)
            result.push_back({std::move(line_sentences[i]), i + 1 == line_sentences.size()});
        line_sentences.clear();
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return result;
}

}  // namespace orvel::speech
