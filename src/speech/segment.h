#pragma once
// Where a text is cut for a voice and how long each silence is: quotations apart from
// narration, a language per span by script, and pieces no longer than the wanted maximum.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::speech {

struct SpeechSpan {
    std::string_view text;  // a stretch of the collapsed text
    bool dialogue = false;
};

struct SpeechPiece {
    std::string text;
    std::uint32_t pause_ms = 0;
};

std::vector<SpeechSpan> split_dialogue_spans(std::string_view text, bool dialogue);
// "ko", "ja", "zh" or "en", by the scripts the text is written in.
std::string_view detect_script_lang(std::string_view text);
// The span's own language when it holds a letter, else the whole text's.
std::string_view span_lang(std::string_view span, std::string_view text_lang);
bool is_speakable(std::string_view text);
// `max_len` and `soft_limit` in characters; `collapsed` is the whole text the span came from.
std::vector<SpeechPiece> segment_span(std::string_view cleaned, std::size_t max_len, std::size_t soft_limit,
                                      bool last_span, std::string_view collapsed);
std::uint32_t pause_after_ms(std::string_view text);

}  // namespace orvel::speech
