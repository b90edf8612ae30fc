#pragma once
// Questions about the book, answered from the passages that match them best.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/book_text.h"
#include "ai/passages.h"
#include "ai/runs.h"

namespace orvel::ai {

// How many passages (2 to 8) the prompt may carry for the target's context.
std::size_t passage_count(const AiTarget& target);

// The chapters searched: those before the reading position whole, the current one as far as
// read, none after it; every chapter whole with `whole_book`.
std::vector<SearchedChapter> searched_chapters(const std::vector<ChapterText>& chapters, const std::optional<Upto>& upto,
                                               bool whole_book);

// {"passages":[{n, chapter, ratio, title, text}]} in the order of n.
nlohmann::json passage_refs(const std::vector<Passage>& chosen, const std::vector<ChapterText>& chapters);

// The user text of the answer call: numbered passages, the last four exchanges, the spoiler
// note and the question.
std::string ask_prompt(const std::vector<Passage>& chosen, const std::vector<ChapterText>& chapters,
                       const std::vector<QaTurn>& history, std::string_view question, bool whole_book);

// The user text of the keyword pass.
std::string keyword_prompt(std::string_view excerpt, std::string_view query);

// The "ask" task of a run.
std::expected<void, std::string> answer_question(AiRun& run, const AiRequest& request);

}  // namespace orvel::ai
