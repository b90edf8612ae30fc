/*
 * Puts together the system prompt for one task: the common rules, a blank line, then the task's
 * own instruction. Both parts are templates in which each "{}" stands for the answer language.
 * That name is looked up from the app's current locale on each call, so a changed locale shows in
 * the next prompt.
 */
#include "ai/prompts.h"

#include <array>
#include <utility>

#include "app/i18n.h"

namespace orvel::ai {
namespace {

// Codes are matched exactly, so "zh" or "en-US" finds nothing and gets the fallback of
// prompt_language_name_for. The size must follow the number of entries: too small does not
// compile, and too large leaves empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> k_language_names{{
    {"en", "English"},
    {"ja", "Japanese"},
    {"es", "Spanish"},
    {"de", "German"},
    {"fr", "French"},
    {"vi", "Vietnamese"},
    {"zh-CN", "Simplified Chinese"},
    {"zh-TW", "Traditional Chinese"},
}};

// A pair of braces anywhere in this text is replaced by the language name, so it cannot be used
// literally. The same holds for the task lines.
constexpr std::string_view k_system_prompt =
    "You are the reading assistant inside the e-book app 'Orvel Reader'. You help the reader with the book they are "
    "reading right now.\n"
    "- Always answer in {}, calmly and concisely. No preambles or closing remarks.\n"
    "- Use only the provided book text and summaries as evidence. If something is not in the text, do not guess; say "
    "it has not appeared yet.\n"
    "- No spoilers: never mention or hint at anything after the reader's current position. Even if you know the "
    "book, do not reveal the ending, twists or later events.\n"
    "- Use Markdown sparingly: short paragraphs and bullet lists only.\n"
    "- Write names of people and places the way published {} translations write them (standard transliteration), "
    "not a literal sound-out.";

// The first element is the name that task_prompt compares with its argument, so renaming one here
// means renaming it at the callers too. The field names 'name' and 'aliases' in the characters
// line also occur in the stored shape of list_characters and should stay in step with it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> k_task_lines{{
    {"summary",
     "Task: the reader is returning to the book after a break. Tell them the story so far. Format: first a 2-3 "
     "sentence overview, then 5-10 bullet points of key events in order, and finally one paragraph about where they "
     "left off. Cover only what the reader has read."},
    {"chapter",
     "Task: summarise the given chapter in 5-8 sentences, focusing on key events, characters and places. Do not "
     "speculate about later chapters."},
    {"explain",
     "Task: explain the passage the reader selected: its meaning, what it means in context, and brief background "
     "knowledge if useful. 3-6 sentences."},
    {"define",
     "Task: explain the selected word (or short phrase). Format: basic meaning, then its meaning in this sentence, "
     "then one example sentence. Keep it short."},
    {"translate",
     "Task: translate the selected passage into natural {} (if it is already in {}, rewrite it in plain words). Give "
     "the translation first, then a short note on one or two difficult expressions."},
    {"ask",
     "Task: answer the reader's question using the relevant passages below as evidence. Mark the passages you relied "
     "on at the end of the sentence as [[number]] (e.g. [[2]]). If the passages do not contain the answer, say so."},
    {"characters",
     "Task: list the characters who have appeared so far and reply with JSON only. Order by importance, at most 30. "
     "Write every text field in {}: 'name' in the usual {} spelling with the original spelling in 'aliases'; "
     "descriptions and relation labels in {}. Each description is one line (about 60 characters), spoiler-free, "
     "using only facts revealed so far."},
    {"bubbles",
     "Task: find the speech bubbles and sound-effect text in this comic page image and reply with JSON only. x, y, w, "
     "h describe each bubble's area with the whole image as 0-1 (top-left origin). 'translation' is natural {}; if "
     "the original is already in {}, put the original text in 'translation'. List them in reading order."},
}};

// Every "{}" of the template becomes the language name.
std::string with_language(std::string_view text, std::string_view language) {
    std::string out;
    // Room for four marks is only a capacity hint; a template with more still comes out right.
    out.reserve(text.size() + 4 * language.size());
    std::size_t from = 0;
    // Each round copies the text before a mark, then the name, and goes on two characters further,
    // past the mark. "in {}." with "German" appends "in " and "German", and the append after the
    // loop adds the final ".". Inserted names are not searched again.
    for (std::size_t at; (at = text.find("{}", from)) != std::string_view::npos; from = at + 2) {
        out.append(text, from, at - from);
        out.append(language);
    }
    out.append(text, from);
    return out;
}

}  // namespace

std::string prompt_language_name_for(std::string_view locale) {
    for (const auto& [code, name] : k_language_names)
        if (code == locale) return std::string(name);
    // Answers for any locale missing from the table, so Korean needs no entry of its own.
    return "Korean";
}

std::string prompt_language_name() { return prompt_language_name_for(app::current_locale()); }

std::string task_prompt(std::string_view task) {
    const std::string language = prompt_language_name();
    // Stays empty for an unknown task: the prompt is then the common rules and a blank line, with
    // no error raised.
    std::string_view line;
    for (const auto& [name, text] : k_task_lines)
        if (name == task) line = text;
    return with_language(k_system_prompt, language) + "\n\n" + with_language(line, language);
}

}  // namespace orvel::ai
