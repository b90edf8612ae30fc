#pragma once
#include <filesystem>
#include <string>

#include "core/book.h"

namespace orvel::core {
class Core;
}

namespace orvel::library {

// Adds or refreshes one file or image folder as a book, clears its hidden and trash marks and
// answers its Book. Emits nothing. Throws Failure: the system's error for a path that cannot
// be read, "unsupported file" for anything that is not a book.
core::Book import_book_file(core::Core& core, const std::string& path);

// The folder downloads, saved pages and uploads go to: the interface's "downloadDir" when it
// names one, else the default library folder. Never fails; the folder may not exist.
std::filesystem::path download_dir(core::Core& core);

}  // namespace orvel::library
