#pragma once
// Speech preparation: a text turned into short speakable segments, each with its language,
// a dialogue flag and the silence to leave after it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::speech {

struct PronRule {
    std::string from;
    std::string to;
    bool regex = false;
    bool enabled = true;
};

struct PrepareOpts {
    bool dialogue = false;
    std::uint64_t max_len = 200;  // characters; below 41 counts as 40
    std::vector<PronRule> rules;
};

struct SpeechSegment {
    std::string text;
    std::string lang;
    bool dialogue = false;
    std::uint32_t pause_after_ms = 0;
};

struct CompiledPronRule;

std::vector<SpeechSegment> prepare_speech_text(std::string_view text, const PrepareOpts& opts);
// The same with the options' rules already compiled (compile_pron_rules), for callers that
// prepare many texts with one set of rules.
std::vector<SpeechSegment> prepare_speech_text(std::string_view text, const PrepareOpts& opts,
                                               const std::vector<CompiledPronRule>& rules);

// A list of rules, each an object {from, to, regex?, enabled?} or an array of two to four
// fields in that order; the error is the JSON reader's reason.
std::expected<std::vector<PronRule>, std::string> deserialize_pron_rules(const nlohmann::json& value);
std::expected<PrepareOpts, std::string> deserialize_prepare_opts(const nlohmann::json& value);

// The plans of several texts as compact JSON: one array of segments per text.
std::string write_speech_plans(const std::vector<std::vector<SpeechSegment>>& plans);

}  // namespace orvel::speech
