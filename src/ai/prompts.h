#pragma once
// The fixed English system texts of the assistant's tasks.
#include <string>
#include <string_view>

namespace orvel::ai {

// The English name of the language answers are written in, for the current back-end locale.
std::string prompt_language_name();
// The same for a given locale code, compared exactly; unknown codes give "Korean".
std::string prompt_language_name_for(std::string_view locale);

// The system text of a task ("summary", "chapter", "explain", "define", "translate", "ask",
// "characters", "bubbles"): the general rules, a blank line and the task's line. An unknown
// name gives the rules followed by the blank line.
std::string task_prompt(std::string_view task);

}  // namespace orvel::ai
