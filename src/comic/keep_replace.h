#pragma once
// What happens to a finished conversion: the new file kept as a book of its own, or put in the
// place of the comic it came from, with that book's reading state and every row about it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/book.h"

namespace orvel::comic {

// The new file takes the source book's place; answers the new book. Throws Failure.
core::Book replace_original_book(core::Core& core, std::string_view source_id, const std::string& new_path);

// Moves the replaced book's file or folder to the desktop's trash; the error text on failure.
// Tests put their own mover in its place (nullptr restores the desktop's).
using TrashMover = std::function<std::optional<std::string>(const std::filesystem::path&)>;
void set_trash_mover(TrashMover mover);

}  // namespace orvel::comic
