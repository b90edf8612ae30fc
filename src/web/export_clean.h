#pragma once
// The clean-up of an EPUB sent by the wiki's export service: its fonts, the wiki logo and the
// licence boxes go, everything else is kept byte for byte.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::web {

// No text entry is read into memory beyond this.
inline constexpr std::uint64_t k_export_text_limit = 32ull * 1024 * 1024;

// The entries left out: fonts, and pictures that no cleaned page or style sheet names. `texts`
// are the cleaned pages and style sheets.
std::vector<std::string> export_files_to_drop(const std::vector<std::string>& names,
                                              const std::vector<const std::string*>& texts);

// Rewrites the file in place through "{stem}.cleaned" beside it; on any failure the file is as
// it was and the error is returned.
std::expected<void, std::string> clean_export_epub(const std::filesystem::path& epub);

}  // namespace orvel::web
