/*
 * Turns written text into text a voice can read. Pronunciation rules are compiled first by
 * compile_pron_rules, then clean_for_speech applies them and runs a fixed chain of passes, each
 * working on the previous one's output. The order matters: addresses and emoticons must be
 * recognised while their punctuation is still there, and commas and spaces are tidied last because
 * earlier passes leave extra ones.
 */
#include "speech/cleanup.h"

#include "speech/normalize.h"
#include "speech/passes.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace {

// A user's pattern may backtrack; these bound one match so that no rule can stall a sentence.
// They are compiled for each call, so compiling them to machine code would cost more than it saves.
constexpr util::RegexOptions k_user_pattern_options{
    .unicode_escapes = true, .jit = false, .match_limit = 200'000, .depth_limit = 2'000};

// Includes variation selectors, the zero-width joiner and the keycap mark, which would otherwise
// be left behind when an emoji sequence is removed. A keycap "1" keeps its digit and loses only
// the marks. Plain arrows such as U+2192 are dropped too.
bool is_pictograph(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || c == 0x20E3 || (c >= 0x2190 && c <= 0x21FF) ||
           (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// decode_utf8 moves p past one character, so the bytes from at to p are copied unchanged when it
// is kept. Nothing is put in place of a removed one.
std::string without_pictographs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        if (!is_pictograph(util::decode_utf8(text, p))) out.append(text.substr(at, p - at));
    }
    return out;
}

// The search text must not be empty, or the loop would match at the same position forever;
// compile_pron_rules skips such rules. Inserted text is not searched again, so replacing "a" with
// "aa" ends.
std::string replace_literal(std::string_view text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t last = 0;
    for (; at != std::string_view::npos; at = text.find(from, last)) {
        out.append(text.substr(last, at - last));
        out.append(to);
        last = at + from.size();
    }
    out.append(text.substr(last));
    return out;
}

std::string with_word(std::string_view text, std::string_view word) {
    std::string out;
    for (char c : text) {
        if (c == '.') out += word;
        else out += c;
    }
    return out;
}

// Patterns with groups depend on their use in clean_for_speech: email captures the part before the
// "@" and the domain, web captures only the host, so a path or query is dropped. Some limits are
// deliberate in effect: a single jamo stays, "3~5" keeps its tilde because a digit precedes it,
// and an en dash or hyphen counts only with whitespace on both sides, so "10–20" is untouched.
struct CleanupPatterns {
    util::Regex email{R"((?i)\b([a-z0-9._%+\-]+)@([a-z0-9\-]+(?:\.[a-z0-9\-]+)+)\b)"};
    util::Regex web{R"((?i)\b(?:https?://|www\.)([a-z0-9\-]+(?:\.[a-z0-9\-]+)+)(?:[/?#][^\s)\]]*)?)"};
    util::Regex footnotes{R"(\[(?:\d{1,3}|[a-z]|주\s?\d{1,3}|註|note\s?\d{1,3})\]|[¹²³⁴⁵⁶⁷⁸⁹⁰]+|\*{1,3}(?:\s|$))"};
    util::Regex emoticons{R"((?:\^[_\-.]?\^|[;:]-?[)(DPp]|T_T|ㅜ_ㅜ|ㅠ_ㅠ|>_<|-_-;*|\(\s*_\s*\)))"};
    util::Regex jamo_runs{R"([ㄱ-ㅎㅏ-ㅣ]{2,})"};
    util::Regex repeated_marks{R"(([!?])[!?]+)"};
    util::Regex ellipses{R"(\.{3,}|…+|‥)"};
    util::Regex tildes{R"(([^\d\s])~+)"};
    util::Regex dashes{R"(\s*[—―]\s*|\s+[–-]\s+)"};
    util::Regex commas{R"(\s*,[\s,]*)"};
    util::Regex spaces{R"([ \t\x{00A0}\x{3000}]+)"};
};

// Compiled once, on the first call, and shared by later calls.
const CleanupPatterns& patterns() {
    static const CleanupPatterns p;
    return p;
}

std::string_view trim_commas_and_spaces(std::string_view s) {
    s = util::trim_ws(s);
    while (!s.empty() && (s.front() == ',' || s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Keeps the rules' order, which is the order they are applied in. An empty pattern in the result
// marks a literal rule.
std::vector<CompiledPronRule> compile_pron_rules(const std::vector<PronRule>& rules) {
    std::vector<CompiledPronRule> out;
    for (const auto& r : rules) {
        if (!r.enabled || r.from.empty()) continue;
        if (r.regex) {
            auto re = util::Regex::compile(r.from, k_user_pattern_options);
            // A pattern that does not compile is left out, and the remaining rules still work.
            if (re) out.push_back({std::move(*re), {}, r.to});
            continue;
        }
        // The replacement expanded against a match of the literal itself: group 0 is the text,
        // and there are no other groups.
        static const util::Regex k_whole(R"(\A(?s:.*)\z)");
        std::string to;
        if (auto m = k_whole.find(r.from)) k_whole.expand(*m, r.to, to);
        out.push_back({std::nullopt, r.from, std::move(to)});
    }
    return out;
}

std::string clean_for_speech(std::string_view text, std::string_view lang, const std::vector<CompiledPronRule>& rules) {
    const auto& p = patterns();
    std::string t(text);
    // User rules see the text before any other pass, and each sees the output of the one before.
    // Their replacements then go through all the passes below.
    for (const auto& rule : rules) {
        if (!rule.pattern) t = replace_literal(t, rule.literal, rule.to);
        else if (auto replaced = rule.pattern->replace_all_within_limits(t, rule.to)) t = std::move(*replaced);
    }
    t = without_pictographs(t);
    // Removes zero-width spaces and byte order marks before the address patterns run, as one
    // inside an address would break the match.
    t = replace_chars(t, U'\u200B', U'\uFEFF', "");
    const bool korean = lang == "ko";
    const std::string_view dot = korean ? " 닷 " : " dot ", at = korean ? " 앳 " : " at ";
    t = p.email.replace_all_with(t, [&](const util::RegexMatch& m) {
        return with_word(*m.group(1), dot) + std::string(at) + with_word(*m.group(2), dot);
    });
    t = p.web.replace_all_with(t, [&](const util::RegexMatch& m) {
        std::string_view host = *m.group(1);
        while (host.starts_with("www.")) host.remove_prefix(4);
        return with_word(util::to_lower_full(host), dot);
    });
    t = p.footnotes.replace_all(t, " ");
    // Must precede the jamo and underscore passes: "ㅠ_ㅠ" and "T_T" are no longer recognisable once
    // "_" has become a space.
    t = p.emoticons.replace_all(t, " ");
    t = p.jamo_runs.replace_all(t, " ");
    t = p.repeated_marks.replace_all(t, "$1");
    t = p.ellipses.replace_all(t, "…");
    t = p.tildes.replace_all(t, "$1");
    // May leave doubled commas for the later comma pass: "a, — b" becomes "a,, b" here and "a, b"
    // there.
    t = p.dashes.replace_all(t, ", ");
    t = replace_chars(t, U'_', U'#', " ");
    t = replace_chars(t, U'*', U'*', "");
    // The Korean and English normalisers receive "/" and "|" intact; for other languages both
    // become spaces.
    if (korean) t = normalize_korean(t);
    else if (lang == "en") t = normalize_english(t);
    else t = replace_chars(t, U'/', U'|', " ");
    t = p.commas.replace_all(t, ", ");
    t = p.spaces.replace_all(t, " ");
    // A leading dash has become a comma by now, so "— hello" arrives as ", hello" and leaves as
    // "hello".
    return std::string(trim_commas_and_spaces(t));
}

}  // namespace orvel::speech
