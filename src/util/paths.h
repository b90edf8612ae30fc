#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Paths, file names and the clock.
namespace orvel::util {

// The system's canonical form of the path (absolute, links resolved) without a verbatim
// prefix; the path as given when it cannot be resolved. Never fails.
std::filesystem::path canonical_path(const std::filesystem::path& path);
// Removes a verbatim prefix from a path text: \\?\UNC\srv\x gives \\srv\x, \\?\C:\x gives C:\x.
std::string strip_verbatim_prefix(std::string_view text);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The last component as text (empty when there is none).
std::string file_name_text(const std::filesystem::path& path);

// Splits a name at its last "." unless that dot is the first character: ("a.tar", "gz"),
// (".hidden", ""), ("..", ""). The extension is returned without its dot.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);

// A safe file name made of a title or proposed name; never empty.
std::string sanitize_file_name(std::string_view name);

// Moves source into folder under the wanted name, or under "stem (n).ext" for the first free
// n up to 9,999, never overwriting anything. The final path, or the error's text.
std::expected<std::filesystem::path, std::string> unique_file_path(const std::filesystem::path& source,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view wanted_name);

// The path with the text added as one more component (a separator put in when needed).
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string text);

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before 1970.
std::uint64_t now_ms();

// A whole file of at most `limit` bytes; nothing when it is missing, unreadable or larger.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit);

// Whether child lies inside root (after lexical normalisation; root itself counts).
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& child);
// Whether an absolute child lies strictly inside root, compared as path_is_within does (so
// "root/a/../../x" is not inside, nor is root itself).
bool path_is_below(const std::filesystem::path& root, const std::filesystem::path& child);

// Bytes of a file, or of every regular file below a folder at any depth (links not followed,
// unreadable entries skipped); 0 when the path cannot be read.
std::uint64_t path_size(const std::filesystem::path& path);

}  // namespace orvel::util
