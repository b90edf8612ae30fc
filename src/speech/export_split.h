#pragma once
// A chapter's plain text cut into the sentences the audiobook export reads one at a time:
// sentence ends, paragraph ends, and no sentence longer than 400 characters.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::speech {

inline constexpr std::size_t k_export_sentence_max_chars = 400;

struct ExportSentence {
    std::string text;             // trimmed, never empty
    bool ends_paragraph = false;  // the last sentence of its line
};

// Lines are the paragraphs; every sentence of a line but the last has ends_paragraph false.
std::vector<ExportSentence> split_sentences(std::string_view text);

// Ends the sentence gathered in `buffer`: trimmed, dropped when it holds no letter or digit,
// cut into pieces of at most 400 characters (after a comma or a space where one is far enough
// in), appended to `out`; the buffer is emptied.
void flush_sentence(std::u32string& buffer, std::vector<std::string>& out);

}  // namespace orvel::speech
