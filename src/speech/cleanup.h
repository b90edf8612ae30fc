#pragma once
// Making a span of text speakable: the user's pronunciation rules first, then pictographs,
// addresses, footnote marks, emoticons and runs of punctuation, then the language's normaliser.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/prepare.h"
#include "util/regex.h"

namespace orvel::speech {

// A pattern rule, or a literal one: its text found exactly and replaced by its replacement as
// already expanded (a literal match has no groups, so the expansion is the same every time).
struct CompiledPronRule {
    std::optional<util::Regex> pattern;
    std::string literal;
    std::string to;
};

// The enabled rules with a pattern that compiles, in order. User patterns run with a small
// match and depth limit.
std::vector<CompiledPronRule> compile_pron_rules(const std::vector<PronRule>& rules);

// `lang` is one of "ko", "ja", "zh", "en".
std::string clean_for_speech(std::string_view text, std::string_view lang, const std::vector<CompiledPronRule>& rules);

}  // namespace orvel::speech
