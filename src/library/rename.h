#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace orvel::core {
struct Book;
class Core;
}

namespace orvel::library {

// The new file name of a book for a pattern such as "{author} - {title}": tokens {title},
// {author}, {series}, {volume} (with an optional zero-fill width, {volume:02}) and {format};
// empty brackets and stray separators are cleaned up, the result made a safe file name, and the
// current file's extension kept. Throws Failure for a width above 65535.
std::string render_rename_pattern(std::string_view pattern, const core::Book& book);

// Moves a book's file from old_path to new_path without ever replacing another file, then
// points its row at the new path; when the row cannot be written the file is moved back.
// Throws Failure (the system's text) or DbError.
void rename_book_file(core::Core& core, std::string_view id, const std::string& old_path, const std::string& new_path);

// Settles what a killed lib_rename_apply left in flight: rows whose file never moved point at
// it again, and the files that did move become the undo journal. Run at start-up, before any
// command.
void finish_interrupted_renames(const std::shared_ptr<core::Core>& core);

}  // namespace orvel::library
