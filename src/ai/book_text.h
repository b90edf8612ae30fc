#pragma once
// A book as plain-text chapters with titles, for the assistant's prompts.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core {
class Core;
}

namespace orvel::ai {

struct AiRun;
struct AiRequest;

// One chapter in reading order; its position in the list is the chapter index of `Upto` and
// of the cache keys. For a PDF each entry is a group of ten pages.
struct ChapterText {
    std::string title;
    std::string text;
};

using ChapterTexts = std::expected<std::vector<ChapterText>, std::string>;

// The chapters of the request's book (`bookId`, and `pages` for a PDF), made on the blocking
// pool while the caller waits. Fails with the loader's error text, or with the description of
// a fault of the pool task. An empty list (comic, PDF without pages) is no error.
ChapterTexts load_chapter_texts(AiRun& run, const AiRequest& request);
ChapterTexts load_chapter_texts(core::Core& core, const AiRequest& request);

// Blocking: the work load_chapter_texts hands to the pool.
ChapterTexts book_chapter_texts(core::Core& core, std::string_view book_id,
                                const std::optional<std::vector<std::string>>& pages);

// The text up to a reading ratio (clamped to [0, 1]), counted in characters, halves rounded up.
std::string text_upto_ratio(std::string_view text, double ratio);

// Lines split at "\n" (a "\r" before it dropped), each trimmed, empty ones dropped, joined by "\n".
std::string tidy_lines(std::string_view text);

}  // namespace orvel::ai
