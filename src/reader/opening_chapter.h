#pragma once
// The chapter a book opens at, written while open_book answers: the reader asks for it as soon
// as that answer arrives, and then finds it written, or being written, instead of starting on it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.h"

namespace orvel::formats {
struct LoadedBook;
}

namespace orvel::reader {

// The chapter a saved position ("c:", "a:" or "o:", the chapter, ":", the rest) opens, as the
// reader reads it: the chapter number when it is one, else 0; at most the last chapter.
std::size_t opening_chapter_index(const std::optional<std::string>& position, std::size_t chapter_count);

// Starts writing get_chapter's answer for chapter `index` of `book` on the blocking pool, in
// place of any chapter prepared before.
void prepare_opening_chapter(std::shared_ptr<const formats::LoadedBook> book, std::size_t index);

// get_chapter's answer for chapter `index` of `book`: the prepared one when it is of this loaded
// book and chapter (waited for while it is being written), otherwise written now. Throws Failure
// with the chapter's error, as get_chapter reports it.
app::CommandResult chapter_answer(const std::shared_ptr<const formats::LoadedBook>& book, std::size_t index);

}  // namespace orvel::reader
