#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::app {

// The last `limit` lines of a log file, oldest first, each without its line end. Reading stops
// at the first line that is not valid UTF-8; a file that cannot be opened gives no lines.
std::vector<std::string> log_tail(const std::filesystem::path& file, std::size_t limit);

// How many lines `diagnostics` answers for its optional `lines` argument.
std::size_t diagnostics_line_limit(std::optional<std::uint64_t> lines);

}  // namespace orvel::app
