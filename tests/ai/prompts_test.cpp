/*
 * Pins the exact wording of the prompts sent to the model, and the language they ask for. A locale
 * code is turned into an English language name, which goes into a shared block of rules and, for
 * some tasks, into the task line too. The expected text is written out here in full, so a change
 * of wording in the prompts must be repeated in this file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/prompts.h"
#include "support/test_support.h"

namespace orvel::ai {
namespace {

// The rules that open each expected prompt. The language name goes in twice, once for the answers
// and once for the spelling of names, so it must be the English name, such as "German", and not
// the code.
std::string rules(const std::string& language) {
    return "You are the reading assistant inside the e-book app 'Orvel Reader'. You help the reader with the book "
           "they are reading right now.\n- Always answer in " +
           language +
           ", calmly and concisely. No preambles or closing remarks.\n- Use only the provided book text and "
           "summaries as evidence. If something is not in the text, do not guess; say it has not appeared yet.\n"
           "- No spoilers: never mention or hint at anything after the reader's current position. Even if you know "
           "the book, do not reveal the ending, twists or later events.\n- Use Markdown sparingly: short paragraphs "
           "and bullet lists only.\n- Write names of people and places the way published " +
           language + " translations write them (standard transliteration), not a literal sound-out.";
}

TEST(PromptLanguage, ExactCodesOnly) {
    // Codes match in full and by case, with no fallback from a region to its base language: "en"
    // is English, but "en-US" and "EN" give Korean, as does an empty code. The "ko" row therefore
    // can't tell a match from the fallback.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en", "English"},       {"ja", "Japanese"},           {"es", "Spanish"},
        {"de", "German"},        {"fr", "French"},             {"vi", "Vietnamese"},
        {"zh-CN", "Simplified Chinese"}, {"zh-TW", "Traditional Chinese"}, {"ko", "Korean"},
        {"pt-BR", "Korean"},     {"zh-HK", "Korean"},          {"EN", "Korean"},
        {"zh-cn", "Korean"},     {"en-US", "Korean"},          {"", "Korean"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(prompt_language_name_for(code), name) << code;
}

TEST(PromptLanguage, FollowsTheCurrentLocale) {
    for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
             {"fr", "French"}, {"zh-TW", "Traditional Chinese"}, {"ko", "Korean"}}) {
        // A named object, so it lives until the end of this pass of the loop. An unnamed temporary
        // would be destroyed before the check below runs.
        test::LocaleScope scope(code);
        EXPECT_EQ(prompt_language_name(), name);
    }
}

TEST(TaskPrompt, ExactTextsPerTaskAndLocale) {
    struct Case {
        const char* locale;
        const char* task;
        std::string language;
        std::string line;
    };
    // The translate, characters and bubbles lines name the language themselves; the other tasks
    // get it from the rules alone. Task names are matched by case, so "Summary" is as unknown as
    // "recap" or an empty name, and all three have an empty line. The "pt" row shows the Korean
    // fallback reaching a whole prompt.
    const std::vector<Case> cases = {
        {"en", "summary", "English",
         "Task: the reader is returning to the book after a break. Tell them the story so far. Format: first a 2-3 "
         "sentence overview, then 5-10 bullet points of key events in order, and finally one paragraph about where "
         "they left off. Cover only what the reader has read."},
        {"ko", "chapter", "Korean",
         "Task: summarise the given chapter in 5-8 sentences, focusing on key events, characters and places. Do not "
         "speculate about later chapters."},
        {"ja", "explain", "Japanese",
         "Task: explain the passage the reader selected: its meaning, what it means in context, and brief background "
         "knowledge if useful. 3-6 sentences."},
        {"es", "define", "Spanish",
         "Task: explain the selected word (or short phrase). Format: basic meaning, then its meaning in this "
         "sentence, then one example sentence. Keep it short."},
        {"de", "translate", "German",
         "Task: translate the selected passage into natural German (if it is already in German, rewrite it in plain "
         "words). Give the translation first, then a short note on one or two difficult expressions."},
        {"vi", "ask", "Vietnamese",
         "Task: answer the reader's question using the relevant passages below as evidence. Mark the passages you "
         "relied on at the end of the sentence as [[number]] (e.g. [[2]]). If the passages do not contain the answer, "
         "say so."},
        {"zh-CN", "characters", "Simplified Chinese",
         "Task: list the characters who have appeared so far and reply with JSON only. Order by importance, at most "
         "30. Write every text field in Simplified Chinese: 'name' in the usual Simplified Chinese spelling with the "
         "original spelling in 'aliases'; descriptions and relation labels in Simplified Chinese. Each description "
         "is one line (about 60 characters), spoiler-free, using only facts revealed so far."},
        {"fr", "bubbles", "French",
         "Task: find the speech bubbles and sound-effect text in this comic page image and reply with JSON only. x, "
         "y, w, h describe each bubble's area with the whole image as 0-1 (top-left origin). 'translation' is "
         "natural French; if the original is already in French, put the original text in 'translation'. List them "
         "in reading order."},
        {"en", "recap", "English", ""},
        {"en", "Summary", "English", ""},
        {"pt", "", "Korean", ""},
    };
    for (const auto& c : cases) {
        test::LocaleScope scope(c.locale);
        // The blank line after the rules is expected even when the task is unknown, so such a
        // prompt ends in two line breaks. The comparison covers the whole string, including spaces
        // and punctuation.
        EXPECT_EQ(task_prompt(c.task), rules(c.language) + "\n\n" + c.line) << c.locale << " " << c.task;
    }
}

}  // namespace
}  // namespace orvel::ai
