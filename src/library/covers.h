#pragma once
#include <filesystem>
#include <string_view>

namespace orvel::core {
class Core;
}

// Custom covers the user picked, and the commands that set a book's cover.
namespace orvel::library {

// {data}/custom-covers/{id}.jpg; the id is not checked here.
std::filesystem::path custom_cover_path(const std::filesystem::path& data_dir, std::string_view id);
bool has_custom_cover(core::Core& core, std::string_view id);
// Deletes the custom cover and the cache, ignoring every error.
void remove_custom_cover(core::Core& core, std::string_view id);

}  // namespace orvel::library
