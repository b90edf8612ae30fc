#pragma once
// Chapter summaries, made once per chapter text and kept in the answer cache ("chsum"), and
// the recap of the story so far that is built on them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/book_text.h"

namespace orvel::ai {

struct AiRun;
struct AiTarget;

struct ChapterSummary {
    std::uint64_t chapter = 0;
    std::string text;
};

using Summaries = std::expected<std::vector<ChapterSummary>, std::string>;

// The summaries of chapters 0 to limit - 1 (chapters under 40 characters have none), from the
// cache where the chapter text is unchanged (unless `refresh`), else asked of the model: 4 calls
// at once, 1 for a local server, with "progress" events. A failure or a cancel ends the rest,
// keeping what was already stored. Sorted by chapter.
Summaries summarize_chapters(AiRun& run, const std::vector<ChapterText>& chapters, std::size_t limit, bool refresh);

// Characters of one chapter sent for its summary.
std::size_t chapter_budget(const AiTarget& target);
// The text whole when it fits, else its first 70 % and last 30 % around "\n[…]\n".
std::string cut_chapter_text(std::string_view text, std::size_t budget);

// "<chapter_summaries_so_far>\n…</chapter_summaries_so_far>", newest summaries first within the
// budget (none: unlimited); the newest one is always there.
std::string build_summaries_block(const std::vector<ChapterText>& chapters, const std::vector<ChapterSummary>& summaries,
                                  std::optional<std::size_t> budget);

// The last n characters (the whole text when shorter).
std::string last_chars(std::string_view text, std::size_t n);

// "<current_chapter title=\"…\">\n{excerpt}\n</current_chapter>\n\n"
std::string current_chapter_block(std::string_view title, std::string_view excerpt);

// The "summary" task of a run.
std::expected<void, std::string> run_recap(AiRun& run);

}  // namespace orvel::ai
