#pragma once
#include <filesystem>
#include <string>

namespace orvel::library::scan {

// A path as the catalogue stores it: UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace orvel::library::scan
