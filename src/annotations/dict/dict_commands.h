#pragma once
// Importing, listing, switching and removing offline dictionaries.
#include <filesystem>

namespace orvel::core {
class Core;
}

namespace orvel::annotations::dict {

// The folder that holds one sub-folder per imported dictionary.
std::filesystem::path dicts_folder(const core::Core& core);

}  // namespace orvel::annotations::dict
